/*
 * Fills a fixed head first, then sends the remaining bytes through a ring that keeps the latest
 * ones, with a running total from which Text works out the gap.
 */
#include "platform/process/head_tail_buffer.h"

#include <algorithm>

namespace platform::process {

HeadTailBuffer::HeadTailBuffer(std::size_t partSize) : partSize_(partSize), tail_(partSize) {
    head_.reserve(partSize);
}

void HeadTailBuffer::Write(std::string_view bytes) {
    total_ += bytes.size();
    const std::size_t toHead = std::min(partSize_ - head_.size(), bytes.size());
    head_.append(bytes.substr(0, toHead));
    bytes.remove_prefix(toHead);
    // Inserting at the end of a full circular buffer overwrites its oldest bytes.
    tail_.insert(tail_.end(), bytes.begin(), bytes.end());
}

std::string HeadTailBuffer::Text() const {
    std::string text = head_;
    const std::uint64_t kept = std::uint64_t{2} * partSize_;
    // With partSize 4, "abcdefghij" keeps "abcd" and "ghij", and 10 - 8 gives 2 omitted bytes.
    if (total_ > kept) {
        text.append("\n... omitting ").append(std::to_string(total_ - kept)).append(" bytes ...\n");
    }
    text.append(tail_.begin(), tail_.end());
    return text;
}

}  // namespace platform::process
