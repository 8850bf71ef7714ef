// waitFor polls a condition until it holds or a generous deadline passes; tests use
// it instead of fixed sleeps so they hold on a loaded machine.
#pragma once

#include <chrono>
#include <thread>

namespace quarn {

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quarn
