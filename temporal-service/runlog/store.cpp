/*
 * Gives each stream its log name; anything but kStderr reads "stdout".
 */
#include "temporal-service/runlog/store.h"

namespace drelk::runlog {

std::string_view StreamName(Stream s) { return s == Stream::kStderr ? "stderr" : "stdout"; }

}  // namespace drelk::runlog
