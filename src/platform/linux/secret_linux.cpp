// Password protection on Linux: AES-256-GCM under a random per-user key kept
// in a file only the user can read (0600 in a 0700 folder under the XDG
// config directory). A copied configuration file is useless without it.

#include "platform/secret.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/secret_key_dir.h"

namespace ovry::platform {
namespace {

// Sizes for AES-256-GCM: a 32-byte key, a 12-byte nonce and a 16-byte tag; kFormatVersion is the
// first byte of every sealed value and also leads the additional data.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr uint8_t kFormatVersion = 1;
constexpr const char* kKeyFileName = "secret.key";
constexpr const char* kAppFolder = "ovry-client-gui";
// Bound into every tag, so a blob made for something else never opens here.
constexpr std::string_view kContext = "ovry-client-gui secret v1";

// Wipes the key when it goes out of scope.
struct Key {
  std::array<uint8_t, kKeySize> bytes{};
  // gnutls_memset is used instead of memset so the wipe is not dropped as a dead store; error
  // paths in the callers run it too.
  ~Key() { gnutls_memset(bytes.data(), 0, bytes.size()); }
};

Error sysError(std::string_view op, const std::filesystem::path& p, int err) {
  return errorf("{} {}: {}", op, pathText(p), fromErrorCode(std::error_code(err, std::generic_category())));
}

// gnutls_strerror gives the text of the negative GnuTLS code; the code itself is not kept in the
// error.
Error gnutlsError(std::string_view op, int rc) { return errorf("{}: {}", op, gnutls_strerror(rc)); }

// Order: the folder from setSecretKeyDir, then an absolute XDG_CONFIG_HOME, then an absolute HOME
// plus .config, then the home folder from the password database.
Result<std::filesystem::path> keyDir() {
  if (auto dir = secretKeyDirOverride(); !dir.empty()) return dir;
  // XDG: a relative XDG_CONFIG_HOME is invalid and must be ignored.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') {
    return std::filesystem::path(x) / kAppFolder;
  }
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // When getpwuid_r fails, for instance because 16384 bytes is too small for the entry, home
    // stays empty and the error below is returned.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return makeError("no home folder for the secret key (HOME is not set)");
  return std::filesystem::path(home) / ".config" / kAppFolder;
}

// Reads the key file. Sets missing instead of failing when it does not exist.
Result<bool> readKey(const std::filesystem::path& path, Key& key) {
  // O_NOFOLLOW makes a symbolic link in the key's place fail to open instead of reading what it
  // points at; only ENOENT counts as no key yet.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return sysError("open key file", path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return sysError("stat key file", path, err);
  }
  // A key file that is not a regular file of exactly 32 bytes is reported as damaged rather than
  // treated as missing, so loadKey does not create a new key over it.
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize)) {
    ::close(fd);
    return errorf("key file {} is damaged: expected {} bytes", pathText(path), kKeySize);
  }
  size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd, key.bytes.data() + got, kKeySize - got);
    // Reads may return fewer bytes than asked; the loop keeps going, retries EINTR, and treats end
    // of file before 32 bytes (n == 0) as EIO.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return sysError("read key file", path, err);
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return true;
}

// Partial writes advance p, EINTR retries, and a zero-byte write becomes EIO so the loop cannot
// spin.
Result<void> writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fromErrorCode(std::error_code(w < 0 ? errno : EIO, std::generic_category()));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Creates the key atomically: it is written to a private temporary file and
// then linked to its name, so a reader never sees half a key and two
// processes racing here end up with the same key (the loser reads the
// winner's).
Result<void> createKey(const std::filesystem::path& dir, const std::filesystem::path& path) {
  if (auto r = createPrivateDirs(dir); !r) return errorf("create secret key folder: {}", r.error());
  Key key;
  if (int rc = gnutls_rnd(GNUTLS_RND_KEY, key.bytes.data(), key.bytes.size()); rc < 0) {
    return gnutlsError("generate secret key", rc);
  }
  uint32_t suffix = 0;
  (void)gnutls_rnd(GNUTLS_RND_NONCE, &suffix, sizeof suffix);
  // The pid plus a random suffix gives each attempt its own temporary name, and O_EXCL with
  // O_NOFOLLOW refuses any file or link already there.
  std::filesystem::path tmp =
      dir / fmt::format(".{}.{}.{:08x}.tmp", kKeyFileName, static_cast<long>(::getpid()), suffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sysError("create key file", tmp, errno);
  auto wr = writeAll(fd, key.bytes.data(), key.bytes.size());
  // fsync before linking makes the 32 bytes durable before the final name can point at them.
  if (wr && ::fsync(fd) != 0) wr = fromErrorCode(std::error_code(errno, std::generic_category()));
  ::close(fd);
  if (!wr) {
    ::unlink(tmp.c_str());
    return errorf("write key file {}: {}", pathText(tmp), wr.error());
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && (err == EPERM || err == EOPNOTSUPP || err == ENOSYS)) {
    // File systems without hard links: a rename is still atomic for readers.
    rc = ::rename(tmp.c_str(), path.c_str());
    err = rc == 0 ? 0 : errno;
  }
  ::unlink(tmp.c_str());
  // By now the temporary name has been unlinked on every path; EEXIST from link means another
  // process already made the key, which counts as success.
  if (rc != 0 && err != EEXIST) return sysError("create key file", path, err);
  // Syncing the folder makes the new name durable; a failure here is ignored because the key is
  // already in place.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<void> loadKey(Key& key, bool create) {
  auto dir = keyDir();
  if (!dir) return dir.error();
  std::filesystem::path path = *dir / kKeyFileName;
  // Two rounds: read, and when the key is missing and create is set, create it and read again; a
  // key still missing after that ends in the error below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto found = readKey(path, key);
    if (!found) return found.error();
    if (*found) return {};
    // Unsealing never creates a key, since a fresh key could not open a value sealed under
    // another.
    if (!create) {
      return errorf("no secret key at {}: the value was protected under another user account or on another "
                    "machine, or the key file was removed",
                    pathText(path));
    }
    if (auto r = createKey(*dir, path); !r) return r.error();
  }
  return errorf("secret key {} vanished while it was being created", pathText(path));
}

struct Aead {
  gnutls_aead_cipher_hd_t h = nullptr;
  ~Aead() {
    if (h) gnutls_aead_cipher_deinit(h);
  }
};

Result<void> initAead(Aead& aead, Key& key) {
  gnutls_datum_t k{key.bytes.data(), static_cast<unsigned>(key.bytes.size())};
  if (int rc = gnutls_aead_cipher_init(&aead.h, GNUTLS_CIPHER_AES_256_GCM, &k); rc < 0) {
    // Reset so ~Aead does not deinit a handle that a failed init left set.
    aead.h = nullptr;
    return gnutlsError("init cipher", rc);
  }
  return {};
}

// The version byte followed by kContext, 26 bytes in all; it is authenticated but not stored in
// the blob, so sealing and unsealing must build it the same way.
std::string additionalData() {
  std::string ad(1, static_cast<char>(kFormatVersion));
  ad += kContext;
  return ad;
}

}  // namespace

Result<std::string> protectSecret(std::string_view plain) {
  Key key;
  if (auto r = loadKey(key, true); !r) return errorf("protect secret: {}", r.error());
  Aead aead;
  if (auto r = initAead(aead, key); !r) return errorf("protect secret: {}", r.error());
  // Layout: version byte, nonce, ciphertext, tag; a 5-byte password gives 1 + 12 + 5 + 16 = 34
  // bytes.
  std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
  out[0] = static_cast<char>(kFormatVersion);
  auto* nonce = reinterpret_cast<uint8_t*>(out.data() + 1);
  // Each call draws a fresh random nonce, as GCM needs a nonce used only once per key.
  if (int rc = gnutls_rnd(GNUTLS_RND_NONCE, nonce, kNonceSize); rc < 0) {
    return gnutlsError("protect secret: nonce", rc);
  }
  const std::string ad = additionalData();
  // ctLen starts as the room available and is set to the bytes written; the resize below trims to
  // that.
  size_t ctLen = plain.size() + kTagSize;
  int rc = gnutls_aead_cipher_encrypt(aead.h, nonce, kNonceSize, ad.data(), ad.size(), kTagSize, plain.data(),
                                      plain.size(), out.data() + 1 + kNonceSize, &ctLen);
  if (rc < 0) return gnutlsError("protect secret: encrypt", rc);
  out.resize(1 + kNonceSize + ctLen);
  return out;
}

Result<std::string> unprotectSecret(std::string_view blob) {
  // 29 bytes is the smallest possible value, a sealed empty string; length and version are checked
  // before the key is loaded.
  if (blob.size() < 1 + kNonceSize + kTagSize) {
    return errorf("unprotect secret: value is too short ({} bytes) to be a protected secret", blob.size());
  }
  if (static_cast<uint8_t>(blob[0]) != kFormatVersion) {
    return errorf("unprotect secret: unknown format version {}", static_cast<unsigned>(static_cast<uint8_t>(blob[0])));
  }
  Key key;
  if (auto r = loadKey(key, false); !r) return errorf("unprotect secret: {}", r.error());
  Aead aead;
  if (auto r = initAead(aead, key); !r) return errorf("unprotect secret: {}", r.error());
  const std::string ad = additionalData();
  const char* nonce = blob.data() + 1;
  std::string_view ct = blob.substr(1 + kNonceSize);
  // The output buffer has the ciphertext's size, tag included: for a 34-byte blob ct is 21 bytes
  // and plainLen comes back as 5.
  std::string plain(ct.size(), '\0');
  size_t plainLen = plain.size();
  int rc = gnutls_aead_cipher_decrypt(aead.h, nonce, kNonceSize, ad.data(), ad.size(), kTagSize, ct.data(),
                                      ct.size(), plain.data(), &plainLen);
  // A wrong key and altered bytes fail the same tag check, so they share one message; the buffer
  // is wiped before returning.
  if (rc == GNUTLS_E_DECRYPTION_FAILED) {
    gnutls_memset(plain.data(), 0, plain.size());
    return makeError(
        "unprotect secret: the value was protected with another key (another user account or machine) or is "
        "damaged");
  }
  if (rc < 0) return gnutlsError("unprotect secret: decrypt", rc);
  plain.resize(plainLen);
  return plain;
}

}  // namespace ovry::platform
