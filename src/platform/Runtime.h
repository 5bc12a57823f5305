#pragma once

#include <asio/io_context.hpp>
#include <chrono>

namespace qv {

// The one io_context of the process, run by a small pool of threads. Every
// serial queue is a strand on it. Started on first use.
asio::io_context& ioContext();

// Stops the pool: tasks not yet started never run, and the threads are joined
// once the tasks in progress have returned. Called by the shutdown sequence
// before `main` returns, so that no task runs while the process destroys its
// statics. False when a task did not return within `limit` (its thread is then
// left running and the caller must leave without running exit handlers).
bool stopRuntime(std::chrono::milliseconds limit);

// The number of threads that run the io_context.
int poolThreadCount();

// True on a thread of that pool. Such a thread must never wait for another
// queue: with every pool thread waiting, the awaited task never runs.
bool isPoolThread();

}  // namespace qv
