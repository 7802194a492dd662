// Bounded capture of a stream whose size has no limit.
//
// HeadTailBuffer keeps the first `partSize` bytes and the last `partSize`
// bytes written to it, and counts the rest. Text() gives everything when at
// most 2 * partSize bytes were written; otherwise the head, a line
// "... omitting N bytes ..." on its own (N = total - 2 * partSize), and the
// tail. Memory stays at 2 * partSize whatever is written.
//
// Threads: one buffer belongs to one thread at a time (no lock of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/circular_buffer.hpp>

namespace platform::process {

class HeadTailBuffer {
public:
    explicit HeadTailBuffer(std::size_t partSize);

    void Write(std::string_view bytes);
    std::string Text() const;
    std::uint64_t Total() const { return total_; }

private:
    std::size_t partSize_;
    std::string head_;
    boost::circular_buffer<char> tail_;
    std::uint64_t total_ = 0;
};

}  // namespace platform::process
