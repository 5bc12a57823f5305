#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <optional>

namespace qv {

// The process's event loops: one io_context per pool thread, each run by that
// thread alone; every serial queue is a strand on one of them. Started on
// first use. Which thread runs what, and the rules: docs/threading.md.
//
// The loop run by pool thread `index` (taken modulo poolThreadCount()).
asio::io_context& ioContext(int index);
// The loop for a queue that has no thread of its own choosing: the loops
// take turns, so such queues spread over the threads.
asio::io_context& nextIoContext();

// Stops the pool: tasks not yet started never run, and the threads are joined
// once the tasks in progress have returned. Called by the shutdown sequence
// before `main` returns, so that no task runs while the process destroys its
// statics. False when a task did not return within `limit` (its thread is then
// left running and the caller must leave without running exit handlers).
bool stopRuntime(std::chrono::milliseconds limit);
// True once stopRuntime has been called.
bool runtimeStopped();

// The CPU time the thread of loop `index` has used so far; none before it has
// started or after the pool has stopped.
std::optional<std::chrono::nanoseconds> loopCpuTime(int index);

// The number of threads that run the loops.
int poolThreadCount();

// True on a thread of that pool. Such a thread must never wait for another
// queue: a queue on its own loop would never run, and two threads waiting on
// each other's queues would wait for ever.
bool isPoolThread();

}  // namespace qv
