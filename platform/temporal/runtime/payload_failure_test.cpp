// Payload encoding table and failure conversion.
#include <gtest/gtest.h>

#include "platform/temporal/runtime/failure.h"
#include "platform/temporal/runtime/payload.h"
#include "platform/temporal/runtime/workflow.h"

namespace platform::temporal {
namespace {

// Builds a payload field by field, so the tables can hold encodings the encoders never produce.
// With nullopt the metadata gets no "encoding" entry at all, which is a different case from an
// entry with an unknown value.
commonv1::Payload payload(std::optional<std::string> encoding, std::string data) {
    commonv1::Payload p;
    if (encoding) (*p.mutable_metadata())["encoding"] = *encoding;
    p.set_data(std::move(data));
    return p;
}

TEST(Payload, EncodesTextAsOneJsonString) {
    commonv1::Payload p = EncodeText("a<b>&\"c\"");
    ASSERT_EQ(p.metadata().size(), 1u);
    EXPECT_EQ(p.metadata().at("encoding"), "json/plain");
    EXPECT_EQ(p.data(), R"("a\u003cb\u003e\u0026\"c\"")");
    // An empty text is still two quote characters, never empty data: the table below shows that
    // empty json/plain data fails to decode.
    EXPECT_EQ(EncodeText("").data(), "\"\"");
}

// The encoding is judged before the data: the same bytes "abc" in quotes decode as json/plain but
// fail as text/other or without an encoding. JSON null and binary/null both give the empty text,
// and binary/null does so whatever its data holds.
TEST(Payload, DecodesByEncoding) {
    struct Case {
        std::optional<std::string> encoding;
        std::string data;
        std::optional<std::string> text;  // nullopt: must fail
    } cases[] = {
        {"json/plain", R"("abc")", "abc"},
        {"json/plain", " \n\t\"abc\" \r\n", "abc"},
        {"json/plain", R"("a\u003cb")", "a<b"},
        {"json/plain", "null", ""},
        {"json/plain", "42", std::nullopt},
        {"json/plain", "{}", std::nullopt},
        {"json/plain", "\"abc\" x", std::nullopt},
        {"json/plain", "abc", std::nullopt},
        {"json/plain", "", std::nullopt},
        {"binary/null", "whatever", ""},
        {"binary/plain", "abc", std::nullopt},
        {"json/protobuf", "{}", std::nullopt},
        {"binary/protobuf", "", std::nullopt},
        {"text/other", R"("abc")", std::nullopt},
        {std::nullopt, R"("abc")", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding.value_or("<none>") + " " + c.data);
        auto text = DecodeText(payload(c.encoding, c.data));
        if (c.text) {
            // ASSERT rather than EXPECT, because the next line dereferences the result.
            ASSERT_TRUE(text) << text.error().text();
            EXPECT_EQ(*text, *c.text);
        } else {
            EXPECT_FALSE(text);
        }
    }
}

// DecodeArgument takes what DecodeText takes and JSON objects as well. An object comes back as its
// own JSON text: whitespace around it is cut, spacing inside it stays, so {"a": [1, 2]} keeps its
// blanks. Arrays, numbers and a second value after the first still fail.
TEST(Payload, ArgumentsMayBeJsonObjects) {
    struct Case {
        std::optional<std::string> encoding;
        std::string data;
        std::optional<std::string> argument;  // nullopt: must fail
    } cases[] = {
        {"json/plain", R"({"timeout":"30m"})", R"({"timeout":"30m"})"},
        {"json/plain", " \n{\"a\": [1, 2]} \r\n", R"({"a": [1, 2]})"},
        {"json/plain", "{}", "{}"},
        {"json/plain", R"("text")", "text"},
        {"json/plain", "null", ""},
        {"json/plain", "{", std::nullopt},
        {"json/plain", "{} {}", std::nullopt},
        {"json/plain", "[1]", std::nullopt},
        {"json/plain", "42", std::nullopt},
        {"binary/plain", "{}", std::nullopt},
        {std::nullopt, "{}", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding.value_or("<none>") + " " + c.data);
        auto argument = DecodeArgument(payload(c.encoding, c.data));
        if (c.argument) {
            ASSERT_TRUE(argument) << argument.error().text();
            EXPECT_EQ(*argument, *c.argument);
        } else {
            EXPECT_FALSE(argument);
        }
    }
    // Puts an object behind two plain texts, to show that DecodeTexts decodes each payload by the
    // wider argument rule and hands the object on as JSON text.
    commonv1::Payloads input = EncodeTexts({"job", "/r.yaml"});
    *input.add_payloads() = EncodeJsonObject(R"({"retries":5})");
    EXPECT_EQ(input.payloads(2).metadata().at("encoding"), "json/plain");
    auto args = DecodeTexts(input, 3);
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, (std::vector<std::string>{"job", "/r.yaml", R"({"retries":5})"}));
}

TEST(Payload, FitsArgumentListsToTheArity) {
    commonv1::Payloads one = EncodeTexts({"a"});
    auto padded = DecodeTexts(one, 2);
    ASSERT_TRUE(padded);
    EXPECT_EQ(*padded, (std::vector<std::string>{"a", ""}));

    // The third payload could not be decoded, yet arity 2 succeeds: extra payloads are dropped
    // unread, not decoded and then thrown away.
    commonv1::Payloads three = EncodeTexts({"a", "b"});
    *three.add_payloads() = payload("binary/plain", "not read");
    auto trimmed = DecodeTexts(three, 2);
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(*trimmed, (std::vector<std::string>{"a", "b"}));

    // Within the arity a bad payload fails the whole call; it is not replaced by the empty text
    // that a missing one gets.
    commonv1::Payloads bad;
    *bad.add_payloads() = payload("binary/plain", "x");
    EXPECT_FALSE(DecodeTexts(bad, 2));
}

// The recipe failure: own message, typed, non-retryable, cause kept apart.
Error recipeFailure() {
    Error e("recipe file not found: /r.yaml");
    e.type = "InvalidRecipeError";
    e.nonRetryable = true;
    // The cause keeps the default type and flag, so the tests can tell whether those of the outer
    // error leak into it.
    e.cause = std::make_shared<const Error>("stat /r.yaml: no such file or directory");
    return e;
}

TEST(Failure, ErrorBecomesApplicationFailureWithCauseChain) {
    failurev1::Failure f = ToFailure(recipeFailure());
    // Only the error's own message goes here. The cause's text travels in the nested failure, and
    // text() joins the two with ": " after the way back.
    EXPECT_EQ(f.message(), "recipe file not found: /r.yaml");
    EXPECT_EQ(f.source(), kFailureSource);
    ASSERT_TRUE(f.has_application_failure_info());
    EXPECT_EQ(f.application_failure_info().type(), "InvalidRecipeError");
    EXPECT_TRUE(f.application_failure_info().non_retryable());
    ASSERT_TRUE(f.has_cause());
    EXPECT_EQ(f.cause().message(), "stat /r.yaml: no such file or directory");
    EXPECT_EQ(f.cause().application_failure_info().type(), "");
    EXPECT_FALSE(f.cause().application_failure_info().non_retryable());
    EXPECT_FALSE(f.cause().has_cause());

    Error back = FromFailure(f);
    EXPECT_EQ(back.text(), "recipe file not found: /r.yaml: stat /r.yaml: no such file or directory");
    EXPECT_EQ(back.type, "InvalidRecipeError");
    EXPECT_TRUE(back.nonRetryable);
    ASSERT_TRUE(back.cause);
    EXPECT_EQ(back.cause->text(), "stat /r.yaml: no such file or directory");
}

TEST(Failure, WrappedTextIsNotRepeated) {
    Error wrapped = Error::wrap("failed to execute recipe", Error("executable file not found in $PATH"));
    failurev1::Failure f = ToFailure(wrapped);
    EXPECT_EQ(f.cause().message(), "executable file not found in $PATH");
    // The cause's text appears once, although the wrapped error's full text would already contain
    // it.
    EXPECT_EQ(FailureText(f), "failed to execute recipe: executable file not found in $PATH");
}

TEST(Failure, ActivityFailureRoundTripsThroughTheWorkflow) {
    failurev1::Failure activity = ActivityFailure("Act", "5", 5, 6, "1@host@", enumsv1::RETRY_STATE_NON_RETRYABLE_FAILURE,
                                                  ToFailure(recipeFailure()));
    Error seen = FromFailure(activity);
    EXPECT_EQ(seen.text(),
              "activity error (type: Act, scheduledEventID: 5, startedEventID: 6, identity: 1@host@): "
              "recipe file not found: /r.yaml: stat /r.yaml: no such file or directory");
    ASSERT_TRUE(seen.cause);
    EXPECT_EQ(seen.cause->type, "InvalidRecipeError");

    // Passing the recorded failure as known lets ToFailure give back the original instead of
    // building a new one from the error's text. Comparing serialized bytes also covers fields that
    // text does not show, such as the retry state.
    failurev1::Failure known[] = {activity};
    failurev1::Failure back = ToFailure(seen, known);
    EXPECT_EQ(back.SerializeAsString(), activity.SerializeAsString());

    // Wrapped by the workflow: a new failure whose cause is the original.
    failurev1::Failure outer = ToFailure(Error::wrap("job failed", seen), known);
    EXPECT_EQ(outer.cause().SerializeAsString(), activity.SerializeAsString());
}

TEST(Failure, CancellationBecomesCanceledFailure) {
    Error canceled("canceled");
    canceled.type = std::string(kCanceledErrorType);
    failurev1::Failure f = ToFailure(canceled);
    EXPECT_TRUE(f.has_canceled_failure_info());
    EXPECT_TRUE(IsCanceledError(FromFailure(f)));
    // The cancellation is found through the chain of causes, so workflow code may add context to
    // it. The next check shows that the type decides and the message "canceled" alone does not.
    EXPECT_TRUE(IsCanceledError(Error::wrap("outer", canceled)));
    EXPECT_FALSE(IsCanceledError(Error("canceled")));
}

}  // namespace
}  // namespace platform::temporal
