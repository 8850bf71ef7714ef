// ContentDigest: a 128-bit fingerprint of bytes fed in pieces (XXH3), to tell whether
// two uploads hold the same content. Cheap enough to run over every uploaded byte as
// it arrives; it tells apart content that differs by chance, not content made to
// collide.
//
// A digest belongs to one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quarn {

class ContentDigest {
 public:
  ContentDigest();
  ~ContentDigest();
  ContentDigest(ContentDigest&&) noexcept;
  ContentDigest& operator=(ContentDigest&&) noexcept;

  void update(std::string_view bytes);
  // hex is the digest of everything fed so far: 32 lower-case hex digits.
  std::string hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quarn
