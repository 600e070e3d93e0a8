/*
 * Decides when the allocator's freed memory goes back to the system. A connection close goes
 * through CrowdWatch and a large message or answer through the size check, and either one posts
 * want() to the strand. want() asks TrimPace how long the trim must wait, arms the timer, and when
 * it fires records the run and submits the trim to the worker pool. While one trim waits, TrimPace
 * refuses the others, so those asked for meanwhile become that one.
 */
#include "velmora_mcp/web/server/memory_trim.hpp"

#include <boost/asio/post.hpp>

#include <malloc.h>

#include "velmora_mcp/worker_pool.hpp"

namespace velmora_mcp::web {

bool CrowdWatch::note(std::size_t open, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (open > peak_) peak_ = open;
  // For example, with a peak of 100, twelve open connections count as gone (12 * 8 = 96 <= 100),
  // but thirteen do not (104 > 100).
  if (peak_ < kCrowd || open * kGoneFraction > peak_) return false;
  // Too soon after the last time: a later close gives it back.
  if (trimmed_ && now - last_ < kMinInterval) return false;
  // The next crowd is measured from what is left of this one.
  peak_ = open;
  last_ = now;
  trimmed_ = true;
  return true;
}

std::optional<TrimPace::Clock::duration> TrimPace::wanted(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (waiting_) return std::nullopt;
  waiting_ = true;
  // The first trim ever, or one asked for a full interval after the last, runs at once.
  if (!last_ || now >= *last_ + kInterval) return Clock::duration::zero();
  return *last_ + kInterval - now;
}

void TrimPace::ran(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  waiting_ = false;
  last_ = now;
}

MemoryTrim::MemoryTrim(const boost::asio::any_io_executor& strand, WorkerPool& pool, Trim trim)
    : strand_(strand),
      pool_(pool),
      trim_(trim ? std::move(trim) : Trim([] { ::malloc_trim(0); })),
      timer_(strand) {}

void MemoryTrim::after_connection(std::size_t open) {
  if (!crowd_.note(open, CrowdWatch::Clock::now())) return;
  boost::asio::post(strand_, [this] { want(); });
}

void MemoryTrim::after(std::size_t bytes) {
  if (bytes < kLarge) return;
  boost::asio::post(strand_, [this] { want(); });
}

void MemoryTrim::want() {
  auto wait = pace_.wanted(TrimPace::Clock::now());
  if (!wait) return;
  timer_.expires_after(*wait);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    // A cancelled wait neither records nor submits a trim.
    if (ec) return;
    pace_.ran(TrimPace::Clock::now());
    pool_.submit(trim_);
  });
}

}  // namespace velmora_mcp::web
