// Writes the binary seed corpora (serialized protobuf messages) of the
// payload and workflow-task targets into DIR/payload and DIR/workflow_task,
// built with the replay tests' history builder in the shapes those tests use.
//
//   fuzz_seeds DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/temporal/runtime/failure.h"
#include "platform/temporal/runtime/payload.h"
#include "platform/temporal/testing/history_builder.h"

namespace tp = platform::temporal;
using tp::testing::HistoryBuilder;
using tp::testing::ActivityRunning;

namespace {

// The target directory must already exist, since an ofstream creates files but not directories. A
// file of the same name is replaced, and binary mode keeps newline bytes inside a serialized
// message from being translated.
void write(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    // Creates DIR itself too if needed, and accepts directories left by an earlier run.
    std::filesystem::create_directories(dir / "payload");
    std::filesystem::create_directories(dir / "workflow_task");

    // Payload seeds: a mode byte (see payload.cpp), then the bytes.
    int n = 0;
    // Raw literals keep the backslashes, so the JSON escapes reach the file undecoded. The last
    // entry is an ordinary literal holding an unterminated JSON string.
    for (const std::string& json : {R"("job\u003c1\u003e")", "null", " \"a\" ", R"("\ud83d\ude00")", "[1]", "\"x"}) {
        // The count constructor is needed here: a "\0" literal would convert to an empty string
        // and lose the mode byte. The files are json0 to json5.
        write(dir / "payload" / ("json" + std::to_string(n++)), std::string(1, '\0') + json);
    }
    auto binaryNull = tp::EncodeText("");
    (*binaryNull.mutable_metadata())["encoding"] = "binary/null";
    // Mode 1 makes the payload target parse one Payload; mode 2 below reaches its default branch,
    // which parses a Payloads list.
    write(dir / "payload" / "one", std::string(1, '\1') + tp::EncodeText("job<1>").SerializeAsString());
    write(dir / "payload" / "binary_null", std::string(1, '\1') + binaryNull.SerializeAsString());
    write(dir / "payload" / "two", std::string(1, '\2') + tp::EncodeTexts({"job", "/r.yaml"}).SerializeAsString());

    // The assignment copies binaryNull, so changing the encoding here leaves the original alone.
    tp::commonv1::Payloads binary;
    *binary.add_payloads() = binaryNull;
    (*binary.mutable_payloads(0)->mutable_metadata())["encoding"] = "binary/plain";
    auto failure = tp::ToFailure(platform::Error("recipe execution failed: boom"));
    // Each name becomes a file name, so a repeated one would overwrite the earlier seed.
    const std::vector<std::pair<std::string, tp::wsv1::PollWorkflowTaskQueueResponse>> tasks = {
        {"first", HistoryBuilder().Started({"job<1>", "/r.yaml"}).TaskStarted().Poll()},
        {"completed", ActivityRunning().ActivityCompleted(5, "session-42").TaskStarted().Poll()},
        {"timed_out",
         ActivityRunning().ActivityCompleted(5, "s").TaskStarted().TaskTimedOut().TaskStarted().Poll()},
        {"failed", ActivityRunning().ActivityFailed(5, failure).TaskStarted().Poll()},
        {"cancel", ActivityRunning().CancelRequested().TaskStarted().Poll()},
        {"other_type", HistoryBuilder().Started({"j", "r"}).Task().ActivityScheduled("5", "Other").TaskStarted().Poll()},
        {"timer", HistoryBuilder().Started({"j", "r"}).Task().TimerStarted().TaskStarted().Poll()},
        {"missing", HistoryBuilder().Started({"j", "r"}).Task().TaskStarted().Poll()},
        {"unknown_type", HistoryBuilder("Nope").Started({"j", "r"}).TaskStarted().Poll()},
        {"undecodable", HistoryBuilder().Started(binary).TaskStarted().Poll()},
    };
    // No mode byte here: the workflow-task target parses the whole input as one message.
    for (const auto& [name, task] : tasks) write(dir / "workflow_task" / name, task.SerializeAsString());
    return 0;
}
