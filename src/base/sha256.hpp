#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// SHA-256 (FIPS 180-4) through OpenSSL's built-in provider; the system's OpenSSL
// configuration is not read for it.
namespace trelvanic::sha256 {

// A digest fed piece by piece. Not shared between threads.
class Hasher {
  public:
    Hasher();
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    // False once anything failed (the digest is then not to be had).
    bool update(std::string_view bytes);
    // 64 lowercase hex digits; nullopt when the library failed. Ends the digest.
    std::optional<std::string> hex();
    // Starts a new digest with the same context (cheaper than a new Hasher).
    void reset();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
    bool ok_ = true;
};

// The digest of `bytes` in 64 lowercase hex digits; nullopt when the library failed.
std::optional<std::string> hex_of(std::string_view bytes);

}  // namespace trelvanic::sha256
