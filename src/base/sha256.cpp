/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, with the algorithm fetched once and
 * shared by all hashers. A single flag carries the state: reset() sets it when a digest could be
 * started, a failed update() clears it until the next reset(), and hex() gives a result only while
 * it is set. hex_of() can therefore ignore what update() returns.
 */
#include "base/sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace trelvanic::sha256 {

namespace {

// Fetched once: a run hashes many things.
const EVP_MD* algorithm() {
    static EVP_MD* const md = [] {
        // Has to run before the fetch, which would otherwise initialise the library with the
        // system's configuration.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        return EVP_MD_fetch(nullptr, "SHA256", nullptr);
    }();
    return md;
}

}  // namespace

struct Hasher::Context {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Hasher::Hasher() : context_(std::make_unique<Context>()) {
    reset();
}

void Hasher::reset() {
    ok_ = algorithm() != nullptr && context_->ctx &&
          EVP_DigestInit_ex(context_->ctx.get(), algorithm(), nullptr) == 1;
}

// Defined here, where Context is complete, as unique_ptr needs that to delete it.
Hasher::~Hasher() = default;

bool Hasher::update(std::string_view bytes) {
    ok_ = ok_ && EVP_DigestUpdate(context_->ctx.get(), bytes.data(), bytes.size()) == 1;
    return ok_;
}

std::optional<std::string> Hasher::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_->ctx.get(), digest, &len) != 1) return std::nullopt;
    // The context is finished now, so update() and hex() fail until reset().
    ok_ = false;
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 0xF]);
    }
    return out;
}

std::optional<std::string> hex_of(std::string_view bytes) {
    Hasher hasher;
    hasher.update(bytes);
    return hasher.hex();
}

}  // namespace trelvanic::sha256
