// The asynchronous file response driven directly, the test standing in for
// the connection: pieces arrive in order, the reading runs one piece ahead
// of what was taken and no further, a seek drops what was read ahead, and a
// closed response reads no more.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Eventually.h"
#include "TestSupport.h"
#include "responses/HTTPAsyncFileResponse.h"

namespace qv {
namespace {

using test::eventually;

constexpr uint64_t kPiece = HTTPAsyncFileResponse::kReadPieceSize;
// What a connection asks for at once.
constexpr uint64_t kAsk = 512 * 1024;

// Counts what a connection would be told.
class RecordingSink : public ResponseSink {
 public:
  void responseHasAvailableData(std::shared_ptr<HTTPResponse>) override {
    std::lock_guard lock(mutex_);
    ++available_;
    changed_.notify_all();
  }
  void responseDidAbort(std::shared_ptr<HTTPResponse>) override {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    changed_.notify_all();
  }
  long available() {
    std::lock_guard lock(mutex_);
    return available_;
  }
  // Waits (bounded) until told more than `seen` times, or of an abort.
  bool waitBeyond(long seen) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return available_ > seen || aborted_;
    }) && !aborted_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long available_ = 0;
  bool aborted_ = false;
};

class AsyncFileResponse : public ::testing::Test {
 protected:
  AsyncFileResponse() : sink_(std::make_shared<RecordingSink>()) {
    content_.resize(8 * kPiece + 12345);
    for (size_t i = 0; i < content_.size(); ++i)
      content_[i] = static_cast<char>(i * 131 + i / 4099);
    dir_.write("large.bin", content_);
    response_ = HTTPAsyncFileResponse::create(dir_.file("large.bin"), sink_, "client");
  }

  // The next piece of at most `length` bytes, waiting as a connection waits
  // to be told (after a seek, a read under way may land first, to no use);
  // absent when none came.
  std::optional<Data> next(uint64_t length) {
    for (int round = 0; round < 3; ++round) {
      long seen = sink_->available();
      if (auto piece = response_->readDataOfLength(length)) return piece;
      if (!sink_->waitBeyond(seen)) return std::nullopt;
    }
    return std::nullopt;
  }
  // Everything from the current offset to the end, in pieces of `length`.
  std::string rest(uint64_t length) {
    std::string bytes;
    for (int i = 0; i < 10000 && !response_->isDone(); ++i) {
      auto piece = next(length);
      if (!piece) break;
      EXPECT_LE(piece->size(), length);
      bytes += piece->string();
    }
    return bytes;
  }
  long reads() const { return HTTPAsyncFileResponse::readsOnWorkerPool(); }

  test::TempDir dir_;
  std::string content_;
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<HTTPAsyncFileResponse> response_;
};

TEST_F(AsyncFileResponse, ReadsOnePieceAheadOfWhatWasTakenAndNoFurther) {
  ASSERT_TRUE(response_);
  const long before = reads();
  auto first = next(kAsk);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->string() == content_.substr(0, kAsk));
  // The piece being sent, and the next one read meanwhile; then nothing
  // until the connection takes more.
  EXPECT_TRUE(eventually([&] { return reads() - before == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(reads() - before, 2);
  // A piece read ahead while the connection is busy does not call it back.
  const long told = sink_->available();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sink_->available(), told);

  std::string bytes = first->string() + rest(kAsk);
  EXPECT_TRUE(bytes == content_) << "bytes differ, " << bytes.size() << " received";
  EXPECT_EQ(reads() - before, static_cast<long>((content_.size() + kPiece - 1) / kPiece));
}

TEST_F(AsyncFileResponse, ASeekDropsWhatWasReadAheadAndReadsFromTheNewOffset) {
  ASSERT_TRUE(response_);
  ASSERT_TRUE(next(kAsk));
  for (uint64_t offset : {5 * kPiece + 3, uint64_t{17}, content_.size() - 100}) {
    SCOPED_TRACE(offset);
    response_->setOffset(offset);  // maybe while the read ahead is under way
    EXPECT_EQ(response_->offset(), offset);
    auto piece = next(kAsk);
    ASSERT_TRUE(piece);
    EXPECT_TRUE(piece->string() == content_.substr(offset, piece->size()));
  }
  response_->setOffset(3 * kPiece - 1);
  EXPECT_TRUE(rest(kAsk) == content_.substr(3 * kPiece - 1));
}

TEST_F(AsyncFileResponse, SmallRequestsAreReadAsAskedWithoutReadingAhead) {
  ASSERT_TRUE(response_);
  const long before = reads();
  response_->setOffset(1000);
  auto piece = next(100);
  ASSERT_TRUE(piece);
  EXPECT_TRUE(piece->string() == content_.substr(1000, 100));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(reads() - before, 1);
}

TEST_F(AsyncFileResponse, AClosedResponseReadsNoMoreAndLetsGoOfTheFile) {
  ASSERT_TRUE(response_);
  // Responses of earlier cases may still be letting go of theirs.
  ASSERT_TRUE(eventually([] { return HTTPAsyncFileResponse::openDescriptorCount() == 0; }));
  const long before = reads();
  ASSERT_TRUE(next(kAsk));
  response_->connectionDidClose();
  EXPECT_EQ(response_->readDataOfLength(kAsk), std::nullopt);
  // At most the read ahead already under way finishes; the descriptor goes
  // with it.
  EXPECT_TRUE(eventually([&] { return HTTPAsyncFileResponse::openDescriptorCount() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(reads() - before, 2);
}

TEST_F(AsyncFileResponse, AFileThatShrankAbortsAtTheMissingBytes) {
  ASSERT_TRUE(response_);
  ASSERT_EQ(::truncate(dir_.file("large.bin").c_str(), static_cast<off_t>(kPiece + 10)), 0);
  std::string bytes = rest(kAsk);
  EXPECT_TRUE(bytes == content_.substr(0, bytes.size()));
  EXPECT_LE(bytes.size(), kPiece + 10);
  EXPECT_FALSE(response_->isDone());
  EXPECT_EQ(response_->readDataOfLength(kAsk), std::nullopt);
}

}  // namespace
}  // namespace qv
