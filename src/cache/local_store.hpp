#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cache/action_result.hpp"
#include "model/error.hpp"

// The cache on this machine, shared by every clone of the user, laid out as Bazel's
// disk cache: `ac/<key>` holds an ActionResult message, `cas/<sha256>` a blob (an
// output file, a task's captured output). Entries are written through temporary files
// and renames, so that a crash or two runs storing the same entry never leave half
// of one; what is read is checked (a blob against its digest, an action result by
// decoding it), and a damaged entry is a miss that names the damage and is removed,
// so that the next store replaces it.
namespace trelvanic::cache {

inline constexpr std::uint64_t DEFAULT_MAX_BYTES = 10ULL << 30;  // 10 GiB

// Whether `name` is a digest as entries are named: 64 lowercase hex digits (nothing
// that could leave the store's folders, locally or on a server).
bool is_digest_name(std::string_view name);

// Whether the local store is shared with other users on purpose: `marked` (the root
// marker's "shared_cache") or TRELV_CACHE_SHARED (1, true, yes, on).
bool shared_store(bool marked);

// $TRELV_CACHE_DIR, else $XDG_CACHE_HOME/trelvanic, else $HOME/.cache/trelvanic;
// nullopt when none of them is set.
std::optional<std::string> default_cache_dir();

// What a lookup found.
template <class T>
struct Found {
    std::optional<T> value;        // the entry, checked
    std::string damage;            // why an entry that was there could not be used ("" when none was)
    bool transfer_failed = false;  // the remote could not be asked (damage says why)
};

class LocalStore {
  public:
    explicit LocalStore(std::string root, std::uint64_t max_bytes = DEFAULT_MAX_BYTES)
        : root_(std::move(root)), max_bytes_(max_bytes) {}

    const std::string& root() const { return root_; }

    // Stores a blob (unless one with its digest is there) and returns its digest.
    Result<Digest> put_blob(std::string_view bytes);
    // The blob with `digest`, checked against it.
    Found<std::string> get_blob(const Digest& digest);
    bool has_blob(const Digest& digest) const;

    // Stores the action result of `key` (64 hex digits), replacing an older one.
    Result<void> put_action(const std::string& key, const ActionResult& result);
    Found<ActionResult> get_action(const std::string& key);
    // Whether an action result is stored under `key` (not checked).
    bool has_action(const std::string& key) const;

    // Whether the store may be trusted: its directory and its ac/ and cas/ directories
    // (those that exist) are the user's own and nobody else may write them (group or
    // others writing is fine with the sticky bit, as in /tmp). A store marked `shared`
    // is taken as it is. The error says how to fix it.
    Result<void> check_trust(bool shared) const;

    // Removes the least recently used entries until the store holds at most its
    // maximum, keeping entries whole: blobs no action result names go first, then action
    // results, oldest first (by modification time, which a lookup refreshes), each with
    // those of its blobs that no action result left names. Entries in use by another
    // run may go too: that run then misses, never reads half an entry.
    Result<void> evict();

  private:
    std::string path_of(std::string_view kind, const std::string& name) const;

    std::string root_;
    std::uint64_t max_bytes_;
};

}  // namespace trelvanic::cache
