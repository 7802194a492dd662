/*
 * Reads S3's XML answers into plain values through one shared tree parser, which turns malformed
 * XML into an error value. The listing reader is strict: an entry without a key or a usable size,
 * or a truncated page without a token, fails the whole page. The error reader is lenient: a body
 * that cannot be parsed or has another root gives empty fields, so its caller can still report the
 * HTTP status.
 */
#include "platform/s3/answers.h"

#include <charconv>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <fmt/format.h>

namespace platform::s3 {

namespace {

namespace pt = boost::property_tree;

// The document's tree; property_tree reports malformed XML by exception,
// which stops here.
Result<pt::ptree> parse(std::string_view xml) {
    try {
        std::istringstream in{std::string(xml)};
        pt::ptree tree;
        pt::read_xml(in, tree, pt::xml_parser::no_comments);
        return tree;
    } catch (const pt::xml_parser_error& e) {
        return std::unexpected(Error(fmt::format("line {}: {}", e.line(), e.message()), StatusCode::kInternal));
    }
}

std::unexpected<Error> badList(std::string_view what) {
    return std::unexpected(Error(fmt::format("s3 list: the server's answer is not a listing: {}", what),
                                 StatusCode::kInternal));
}

// The whole text has to be one decimal number: from_chars takes no minus sign for an unsigned
// target and reports overflow, and the end check refuses a tail, so "12x" fails although 12 was
// read.
bool readSize(const std::string& text, std::uint64_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

Result<ListPage> ReadListAnswer(std::string_view xml) {
    auto tree = parse(xml);
    if (!tree) return badList(tree.error().text());
    const auto root = tree->get_child_optional("ListBucketResult");
    if (!root) return badList("no ListBucketResult");
    ListPage page;
    bool truncated = false;
    // Other names are skipped, among them the attribute node that property_tree adds for xmlns.
    for (const auto& [name, node] : *root) {
        if (name == "Contents") {
            ListedObject object;
            object.key = node.get<std::string>("Key", "");
            object.etag = node.get<std::string>("ETag", "");
            if (object.key.empty()) return badList("an entry without a key");
            if (!readSize(node.get<std::string>("Size", ""), object.size)) return badList("an entry without a size");
            page.objects.push_back(std::move(object));
        } else if (name == "CommonPrefixes") {
            page.commonPrefixes.push_back(node.get<std::string>("Prefix", ""));
        } else if (name == "IsTruncated") {
            truncated = node.data() == "true";
        } else if (name == "NextContinuationToken") {
            page.nextContinuationToken = node.data();
        }
    }
    // Checked after the loop because the flag and the token may come in either order. Callers page
    // until the token is empty, so a stale one on the last page is cleared.
    if (truncated && page.nextContinuationToken.empty()) return badList("truncated without a continuation token");
    if (!truncated) page.nextContinuationToken.clear();
    return page;
}

ErrorAnswer ReadErrorAnswer(std::string_view xml) {
    auto tree = parse(xml);
    if (!tree) return {};
    const auto root = tree->get_child_optional("Error");
    if (!root) return {};
    return {.code = root->get<std::string>("Code", ""), .message = root->get<std::string>("Message", "")};
}

}  // namespace platform::s3
