/*
 * Checks the API description compiled into the program against the file it comes from, the table
 * of actions and the handler that serves it. The tests that look inside parse the text afresh
 * through document(), so they share no state and can run in any order. The build must define
 * DRELK_OPENAPI_SOURCE as the path of the source file.
 */
#include "temporal-service/openapi/openapi_document.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include "temporal-service/api/actions.h"

namespace drelk::openapi {
namespace {

namespace json = boost::json;

json::value document() {
    boost::system::error_code ec;
    json::value v = json::parse(Document(), ec);
    // An ASSERT would not compile in a function that returns a value. After a parse error the
    // caller goes on with a JSON null, and its own checks or lookups fail.
    EXPECT_FALSE(ec) << ec.message();
    return v;
}

TEST(OpenApiDocumentTest, IsTheFileOfTheRepository) {
    std::ifstream in(DRELK_OPENAPI_SOURCE, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A file that cannot be opened reads as empty text; this reports it as such before the
    // comparison.
    ASSERT_FALSE(text.str().empty());
    EXPECT_EQ(Document(), text.str());
}

// Every "$ref" of the document, with where it was found.
void collectRefs(const json::value& v, const std::string& at, std::vector<std::pair<std::string, std::string>>& out) {
    // `at` only serves failure messages: keys are joined unescaped, so the "/jobs" path shows as
    // "/paths//jobs", which is not a valid JSON Pointer. A "$ref" that is not a string is not
    // recorded but is still searched.
    if (const auto* o = v.if_object()) {
        for (const auto& [k, child] : *o) {
            if (k == "$ref" && child.is_string()) out.emplace_back(at, std::string(child.as_string()));
            collectRefs(child, at + "/" + std::string(k), out);
        }
    } else if (const auto* a = v.if_array()) {
        for (std::size_t i = 0; i < a->size(); ++i) collectRefs((*a)[i], at + "/" + std::to_string(i), out);
    }
}

TEST(OpenApiDocumentTest, EveryReferenceResolves) {
    const json::value doc = document();
    std::vector<std::pair<std::string, std::string>> refs;
    collectRefs(doc, "", refs);
    // With no references found, the loop below would pass without checking a thing.
    ASSERT_FALSE(refs.empty());
    for (const auto& [at, ref] : refs) {
        SCOPED_TRACE(at);
        // Only references within the document are accepted. Dropping the "#" leaves a JSON
        // Pointer: "#/components/schemas/JobRequest" is looked up as
        // "/components/schemas/JobRequest".
        ASSERT_EQ(ref.rfind("#/", 0), 0u) << ref;
        boost::system::error_code ec;
        const json::value* target = doc.find_pointer(ref.substr(1), ec);
        EXPECT_NE(target, nullptr) << ref << ": " << ec.message();
    }
}

TEST(OpenApiDocumentTest, DescribesEveryActionAndTheSecuritySchemes) {
    const json::value doc = document();
    EXPECT_EQ(doc.at("openapi"), "3.1.0");
    // In a JSON Pointer "~1" stands for "/", so this reads the "post" member of the path "/jobs".
    const json::object& post = doc.at_pointer("/paths/~1jobs/post").as_object();
    const std::string description(post.at("description").as_string());
    // An action added to the table fails here until the description names it. The backticks are
    // part of the search, so a name that merely occurs inside a longer one does not count.
    for (const api::Action& action : api::AllActions()) {
        EXPECT_NE(description.find("`" + std::string(action.what.name) + "`"), std::string::npos) << action.what.name;
    }
    for (const char* status : {"200", "400", "401", "403", "503"}) {
        EXPECT_TRUE(post.at("responses").as_object().contains(status)) << status;
    }
    const json::object& schemes = doc.at_pointer("/components/securitySchemes").as_object();
    EXPECT_EQ(schemes.at("bearerToken").at("scheme"), "bearer");
    EXPECT_EQ(schemes.at("clientCertificate").at("type"), "mutualTLS");
    const json::object& fields = doc.at_pointer("/components/schemas/JobRequest/properties").as_object();
    for (const char* key : {"action", "job_id", "cron", "recipe_path", "limit", "page_token", "workflow_id"}) {
        EXPECT_TRUE(fields.contains(key)) << key;
    }
    // /health and this document stay open.
    EXPECT_TRUE(doc.at_pointer("/paths/~1health/get/security").as_array().empty());
    // An explicit empty list lifts a document-wide security requirement for this operation.
    // Leaving the key out would not do: at_pointer would throw and fail the test.
    EXPECT_TRUE(doc.at_pointer("/paths/~1openapi.json/get/security").as_array().empty());
}

// `document` picks the body expected, the whole description or the JSON failure; an empty `allow`
// expects no value in that header.
struct MethodCase {
    const char* method;
    int status;
    const char* allow;
    bool document;
};

TEST(OpenApiDocumentTest, ServedOnGetAndHeadOnly) {
    const MethodCase cases[] = {
        {"GET", 200, "", true},
        {"HEAD", 200, "", true},  // the server drops the body of a HEAD answer, keeping its length
        {"POST", 405, "GET, HEAD", false},
        {"PUT", 405, "GET, HEAD", false},
        {"DELETE", 405, "GET, HEAD", false},
    };
    for (const MethodCase& c : cases) {
        SCOPED_TRACE(c.method);
        auto req = platform::http::Request::Make(c.method, "/openapi.json");
        ASSERT_TRUE(req.has_value());
        platform::http::ResponseWriter w;
        handleDocument(*req, w);
        EXPECT_EQ(w.Status(), c.status);
        EXPECT_EQ(w.Header("Content-Type"), "application/json");
        EXPECT_EQ(w.Header("Allow"), c.allow);
        if (c.document) {
            EXPECT_EQ(w.Body(), Document());
        } else {
            EXPECT_EQ(w.Body(), "{\"success\":false,\"message\":\"Method not allowed\"}\n");
        }
    }
}

}  // namespace
}  // namespace drelk::openapi
