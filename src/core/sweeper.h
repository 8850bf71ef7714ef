// The job sweeper: forgets jobs whose directory has not changed for two hours and
// deletes their directories. One background thread, started once at start-up.
//
// Jobs still "queued" or "running" are spared: a long render is never deleted under
// its ffmpeg. Expired jobs leave the registry under jobsMu; their directories are
// removed after the lock is released, so a large removal never stalls requests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

inline constexpr std::chrono::seconds sweepPeriod{3600};
inline constexpr std::chrono::seconds maxJobAge{7200};

using SweepClock = std::function<std::filesystem::file_time_type()>;

// sweepJobs makes one sweep as of now; returns how many jobs it removed.
std::size_t sweepJobs(std::filesystem::file_time_type now);

// startSweeper starts the thread: the first sweep one period after the start, then
// one each period, until the process ends.
void startSweeper(std::chrono::milliseconds period = sweepPeriod,
                  SweepClock now = [] { return std::filesystem::file_time_type::clock::now(); });
