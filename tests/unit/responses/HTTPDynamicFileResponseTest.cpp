// The template response driven directly: the test takes the place of the
// connection, asking for pieces of a chosen length.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "responses/HTTPDynamicFileResponse.h"

namespace qv {
namespace {

using Dict = ReplacementDictionary;

// Tells the test when a piece is ready (or the response has given up), as
// responseHasAvailableData and responseDidAbort would tell a connection.
class ObservedTemplate : public HTTPDynamicFileResponse {
 public:
  static std::shared_ptr<ObservedTemplate> make(const std::string& path, const std::string& sep,
                                                Dict dict) {
    auto response = std::shared_ptr<ObservedTemplate>(new ObservedTemplate());
    if (!response->initWithFilePath(path, {}, sep, std::make_shared<const Dict>(std::move(dict))))
      return nullptr;
    return response;
  }

  // The next piece, asking for `length` bytes; absent when the response
  // aborted or nothing arrived in time.
  std::optional<Data> next(uint64_t length) {
    {
      std::lock_guard lock(mutex_);
      ready_ = false;
    }
    auto piece = readDataOfLength(length);
    if (piece) return piece;
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return ready_; })) return std::nullopt;
    }
    if (wasAborted()) return std::nullopt;
    return readDataOfLength(length);
  }
  bool wasAborted() {
    std::lock_guard lock(mutex_);
    return abortedSeen_;
  }

 protected:
  void processReadBuffer() override {
    HTTPDynamicFileResponse::processReadBuffer();
    std::lock_guard lock(mutex_);
    if (data_ || aborted_) {
      abortedSeen_ = aborted_;
      ready_ = true;
      cv_.notify_all();
    }
  }

 private:
  ObservedTemplate() = default;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool abortedSeen_ = false;
};

struct Outcome {
  std::string body;
  std::vector<size_t> pieces;
  bool finished = false;  // isDone turned true after the last piece
  // An empty piece that did not finish the body: a connection would take it
  // for "nothing yet" and wait for ever. Only the last piece may be empty.
  bool emptyPiece = false;
};

// Drains the response like the connection does: one piece at a time, asking
// isDone after each.
Outcome drain(ObservedTemplate& response, uint64_t length) {
  Outcome out;
  for (int i = 0; i < 100000 && !response.isDone(); ++i) {
    auto piece = response.next(length);
    if (!piece) return out;
    if (piece->empty() && !response.isDone()) out.emptyPiece = true;
    out.pieces.push_back(piece->size());
    out.body += piece->string();
  }
  out.finished = response.isDone();
  return out;
}

class DynamicFileResponse : public ::testing::Test {
 protected:
  std::shared_ptr<ObservedTemplate> make(const std::string& content, Dict dict,
                                         const std::string& sep = "%%") {
    dir_.write("page.txt", content);
    return ObservedTemplate::make(dir_.file("page.txt"), sep, std::move(dict));
  }
  Outcome serve(const std::string& content, Dict dict, uint64_t length,
                const std::string& sep = "%%") {
    auto response = make(content, std::move(dict), sep);
    if (!response) return {};
    return drain(*response, length);
  }
  test::TempDir dir_;
};

TEST_F(DynamicFileResponse, ReplacesPlaceholders) {
  const std::string longValue(1000, 'L');  // more than the buffer has room for
  struct Case {
    std::string name;
    std::string content;
    Dict dict;
    std::string expected;
    std::string sep = "%%";
  };
  const std::vector<Case> cases = {
      {"same length", "a %%xy%% b", {{"xy", "123456"}}, "a 123456 b"},
      {"shorter", "<%%name%%>", {{"name", "N"}}, "<N>"},
      {"longer", "<%%n%%>", {{"n", "a longer value"}}, "<a longer value>"},
      {"grows the buffer", "[%%n%%]", {{"n", longValue}}, "[" + longValue + "]"},
      {"empty value", "a%%gone%%b", {{"gone", ""}}, "ab"},
      {"several", "%%a%%-%%b%%-%%a%%", {{"a", "1"}, {"b", "22"}}, "1-22-1"},
      {"unknown name kept, scanning goes on", "%%nope%%x%%a%%", {{"a", "A"}}, "%%nope%%xA"},
      {"unknown then adjacent", "%%nope%%%%a%%", {{"a", "A"}}, "%%nope%%A"},
      {"not UTF-8 kept", "%%\xff%%", {{"\xff", "X"}}, "%%\xff%%"},
      {"unclosed kept", "x %%a", {{"a", "A"}}, "x %%a"},
      {"no placeholders", "plain text", {}, "plain text"},
      {"inserted text is not scanned", "%%a%%b%%", {{"a", "%%b"}, {"b", "B"}}, "%%bb%%"},
      {"one-byte separator", "$x$ and $y$", {{"x", "1"}}, "1 and $y$", "$"},
      {"long separator", "<!--v<!-- and <!--w<!--", {{"v", "V"}}, "V and <!--w<!--", "<!--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = serve(c.content, c.dict, 524288, c.sep);
    EXPECT_TRUE(out.finished);
    EXPECT_EQ(out.body, c.expected);
  }
}

TEST_F(DynamicFileResponse, ReadBoundariesDoNotMatter) {
  // No placeholder here is longer than 9 bytes; any longer window must give
  // the output of a single pass, wherever the reads split the text. The value
  // "%" placed before "%q%%" must not pair up with it.
  const std::string content =
      "Dear %%name%%, your order %%order%% ships %%when%%. %%nope%% %%name%%%%name%% 100% done; "
      "%%zz%%%q%% x";
  const Dict dict = {
      {"name", "Ada Lovelace"}, {"q", "Q"}, {"order", "#1"}, {"when", ""}, {"zz", "%"}};
  const std::string expected =
      "Dear Ada Lovelace, your order #1 ships . %%nope%% Ada LovelaceAda Lovelace 100% done; "
      "%%q%% x";
  for (uint64_t window = 10; window <= content.size() + 1; ++window) {
    auto out = serve(content, dict, window);
    EXPECT_TRUE(out.finished) << window;
    EXPECT_FALSE(out.emptyPiece) << window;
    EXPECT_EQ(out.body, expected) << window;
  }
  EXPECT_EQ(serve(content, dict, 524288).body, expected);
}

TEST_F(DynamicFileResponse, PlaceholderSplitAcrossTwoReads) {
  // The first read ends inside the placeholder; its opening part is held back
  // and completed by the second read.
  auto out = serve("0123456789%%name%%abc", {{"name", "NAME"}}, 14);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(out.body, "0123456789NAMEabc");
  EXPECT_GE(out.pieces.size(), 2u);
}

TEST_F(DynamicFileResponse, NoPlaceholdersStreamsUnchangedInBoundedPieces) {
  std::string content;
  for (int i = 0; i < 2000; ++i) content += static_cast<char>('a' + i % 26);
  auto out = serve(content, {}, 100);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(out.body, content);
  for (size_t size : out.pieces) {
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, 100u);
  }
}

TEST_F(DynamicFileResponse, PlaceholderLongerThanThePieceDoesNotStall) {
  // Longer than the window, the placeholder is taken as plain text...
  const std::string name(100, 'x');
  const std::string content = "head %%" + name + "%% tail";
  auto small = serve(content, {{name, "V"}}, 16);
  EXPECT_TRUE(small.finished);
  EXPECT_FALSE(small.emptyPiece);
  EXPECT_EQ(small.body, content);
  // ...while a window that holds it replaces it.
  auto large = serve(content, {{name, "V"}}, 200);
  EXPECT_EQ(large.body, "head V tail");
}

TEST_F(DynamicFileResponse, TextThatShrinksToNothingReadsOn) {
  std::string content;
  for (int i = 0; i < 40; ++i) content += "%%a%%";
  content += "end";
  // Each window holds a whole placeholder.
  for (uint64_t window : {6u, 7u, 10u, 64u, 524288u}) {
    auto out = serve(content, {{"a", ""}}, window);
    EXPECT_TRUE(out.finished) << window;
    EXPECT_FALSE(out.emptyPiece) << window;
    EXPECT_EQ(out.body, "end") << window;
  }
}

TEST_F(DynamicFileResponse, TinyWindowsStillFinish) {
  for (uint64_t window : {1u, 2u, 3u}) {
    auto out = serve("ab%%x%%cd", {{"x", "X"}}, window);
    EXPECT_TRUE(out.finished) << window;
    EXPECT_FALSE(out.emptyPiece) << window;
  }
}

TEST_F(DynamicFileResponse, IsChunkedWithoutLengthOrRanges) {
  auto response = make("abc %%a%%", {{"a", "A"}});
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->isChunked());
  EXPECT_EQ(response->contentLength(), 0u);
  EXPECT_FALSE(response->isDone());
  response->setOffset(2);  // ignored
  auto out = drain(*response, 524288);
  EXPECT_EQ(out.body, "abc A");
}

TEST_F(DynamicFileResponse, EmptyOutputEndsWithOneEmptyPiece) {
  // An empty file is done from the start; a template whose every byte is
  // substituted away, once its one read has been made.
  struct Case {
    std::string name;
    std::string content;
    bool doneAtOnce;
  };
  const std::vector<Case> cases = {
      {"empty file", "", true},
      {"output entirely empty", "%%a%%%%a%%", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = make(c.content, {{"a", ""}});
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->isChunked());
    EXPECT_EQ(response->isDone(), c.doneAtOnce);
    auto piece = response->next(524288);
    ASSERT_TRUE(piece);
    EXPECT_TRUE(piece->empty());
    EXPECT_TRUE(response->isDone());
    EXPECT_FALSE(response->wasAborted());
  }
}

TEST_F(DynamicFileResponse, TextThatShrinksToNothingAtTheEndEndsWithAnEmptyPiece) {
  // The first window ends with a closed placeholder, so all of it is final
  // and goes out; the last read holds only a placeholder with an empty
  // value, and what is left is nothing.
  std::string content = std::string(15, 'x') + "%%a%%" + "%%a%%";
  auto out = serve(content, {{"a", ""}}, 20);
  EXPECT_TRUE(out.finished);
  EXPECT_FALSE(out.emptyPiece);
  EXPECT_EQ(out.body, std::string(15, 'x'));
  ASSERT_FALSE(out.pieces.empty());
  EXPECT_EQ(out.pieces.back(), 0u);
}

TEST_F(DynamicFileResponse, CreationFailures) {
  dir_.write("page.txt", "x");
  EXPECT_EQ(ObservedTemplate::make(dir_.file("page.txt"), "", {}), nullptr);
  EXPECT_EQ(ObservedTemplate::make(dir_.file("missing.txt"), "%%", {}), nullptr);
  EXPECT_NE(HTTPDynamicFileResponse::create(dir_.file("page.txt"), {}, "%%", nullptr), nullptr);
}

}  // namespace
}  // namespace qv
