/*
 * Runs the client side of the TLS 1.3 handshake for QUIC on a GnuTLS session that never writes
 * records. make() sets up trust, priorities, ALPN and the transport-parameter extension, and
 * registers the TlsHooks callbacks, which find the TlsClient through the session's user pointer.
 * start() and provide() both lead to drive(), which steps gnutls_handshake. Inside that call
 * GnuTLS calls back with each level's secrets, outgoing handshake messages, peer alerts, transport
 * parameters and certificate checks, which the hooks pass to the caller's Callbacks or store in
 * the client. drive() then turns the result into success, a wait for more input, or an error with
 * alert_ set.
 */
#include "quic/tls.h"

#include <cstdlib>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace ovry::quic {

// Owns the GnuTLS session and credentials; the destructor frees whichever were created, so an
// early error return in make() releases them together with the half-built client.
struct TlsClient::Impl {
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t creds = nullptr;
  TlsConfig cfg;
  ~Impl() {
    if (session) gnutls_deinit(session);
    if (creds) gnutls_certificate_free_credentials(creds);
  }
};

namespace {

// Any level not listed, the early-data level included, becomes Initial, which is why secret()
// drops early-data keys before calling this.
Level levelOf(gnutls_record_encryption_level_t l) {
  switch (l) {
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE: return Level::Handshake;
    case GNUTLS_ENCRYPTION_LEVEL_APPLICATION: return Level::Application;
    default: return Level::Initial;
  }
}

gnutls_record_encryption_level_t gnutlsLevel(Level l) {
  switch (l) {
    case Level::Handshake: return GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
    case Level::Application: return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
    default: return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
  }
}

// Maps exactly the three AEADs that the priority string in make() allows; anything else yields
// nullopt.
std::optional<Aead> aeadOf(gnutls_cipher_algorithm_t c) {
  switch (c) {
    case GNUTLS_CIPHER_AES_128_GCM: return Aead::Aes128Gcm;
    case GNUTLS_CIPHER_AES_256_GCM: return Aead::Aes256Gcm;
    case GNUTLS_CIPHER_CHACHA20_POLY1305: return Aead::ChaCha20Poly1305;
    default: return std::nullopt;
  }
}

bool isIpLiteral(const std::string& s) {
  if (s.find(':') != std::string::npos) return true;
  for (char c : s)
    if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
  return !s.empty();
}

}  // namespace

// The C callbacks, with access to the client's private state.
struct TlsHooks {
  // Relies on make() having stored the owning TlsClient as the session pointer.
  static TlsClient* self(gnutls_session_t s) { return static_cast<TlsClient*>(gnutls_session_get_ptr(s)); }

  static int secret(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* r, const void* w,
                    size_t n) {
    TlsClient* c = self(s);
    // The cipher is checked before the level, so an unsupported cipher fails even the early-data
    // call with a negative return.
    auto aead = aeadOf(gnutls_cipher_get(s));
    if (!aead) return -1;
    // Early data keys are not used by this client.
    if (level == GNUTLS_ENCRYPTION_LEVEL_EARLY) return 0;
    // Both directions share the length n; a null pointer means this call does not install that
    // direction, passed on as an empty view.
    ByteView rv = r ? ByteView(static_cast<const uint8_t*>(r), n) : ByteView();
    ByteView wv = w ? ByteView(static_cast<const uint8_t*>(w), n) : ByteView();
    if (c->cb_.onSecrets) c->cb_.onSecrets(levelOf(level), *aead, rv, wv);
    return 0;
  }

  static int handshakeRead(gnutls_session_t s, gnutls_record_encryption_level_t level,
                           gnutls_handshake_description_t htype, const void* data, size_t len) {
    // QUIC carries no ChangeCipherSpec, so it is dropped; every other message goes to
    // onHandshakeData for sending in CRYPTO frames at its level.
    if (htype == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
    TlsClient* c = self(s);
    if (c->cb_.onHandshakeData) c->cb_.onHandshakeData(levelOf(level), ByteView(static_cast<const uint8_t*>(data), len));
    return 0;
  }

  static int alertRead(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                       gnutls_alert_description_t desc) {
    // Keeps the peer's alert so alert() reports it instead of the internal_error default.
    self(s)->alert_ = static_cast<uint8_t>(desc);
    return 0;
  }

  static int tpSend(gnutls_session_t s, gnutls_buffer_t extdata) {
    TlsClient* c = self(s);
    // localParams_ was encoded once in make(); the return value tells GnuTLS how many bytes were
    // added.
    if (gnutls_buffer_append_data(extdata, c->localParams_.data(), c->localParams_.size()) < 0) return -1;
    return static_cast<int>(c->localParams_.size());
  }

  static int tpRecv(gnutls_session_t s, const unsigned char* data, size_t len) {
    TlsClient* c = self(s);
    // A decode failure keeps the reason in peerParamsError_, which drive() reports ahead of the
    // generic GnuTLS message, and answers with illegal_parameter.
    auto p = decodeTransportParams(ByteView(data, len));
    if (!p) {
      c->peerParamsError_ = p.error();
      c->alert_ = GNUTLS_A_ILLEGAL_PARAMETER;
      return GNUTLS_E_RECEIVED_ILLEGAL_PARAMETER;
    }
    c->peerParams_ = std::move(*p);
    return 0;
  }

  static int verify(gnutls_session_t s) {
    TlsClient* c = self(s);
    // With no callback nothing extra is checked here; the chain and host-name check is the one
    // requested by gnutls_session_set_verify_cert in make().
    if (!c->impl_->cfg.verifyPeerCertificate) return 0;
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    std::vector<Bytes> raw;
    for (unsigned i = 0; i < n; ++i) raw.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    Error e = c->impl_->cfg.verifyPeerCertificate(raw);
    if (e) {
      c->alert_ = GNUTLS_A_BAD_CERTIFICATE;
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
  }
};

TlsClient::~TlsClient() = default;

Result<std::unique_ptr<TlsClient>> TlsClient::make(const TlsConfig& cfg, const TransportParams& local,
                                                   Callbacks cb) {
  std::unique_ptr<TlsClient> c(new TlsClient());
  c->impl_ = std::make_unique<Impl>();
  c->impl_->cfg = cfg;
  c->cb_ = std::move(cb);
  c->localParams_ = encodeTransportParams(local);
  Impl& im = *c->impl_;

  int rc = gnutls_certificate_allocate_credentials(&im.creds);
  if (rc < 0) return errorf("tls credentials: {}", gnutls_strerror(rc));
  // With insecureSkipVerify no roots are loaded and no chain check is requested, leaving only
  // verifyPeerCertificate.
  if (!cfg.insecureSkipVerify) {
    if (!cfg.rootCasPem.empty()) {
      gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(cfg.rootCasPem.data())),
                         static_cast<unsigned>(cfg.rootCasPem.size())};
      rc = gnutls_certificate_set_x509_trust_mem(im.creds, &pem, GNUTLS_X509_FMT_PEM);
      // The call returns how many certificates were loaded, so 0 is an error as well as a negative
      // code.
      if (rc <= 0) return errorf("tls root certificates: {}", rc < 0 ? gnutls_strerror(rc) : "none found");
    } else {
      rc = gnutls_certificate_set_x509_system_trust(im.creds);
      if (rc < 0) return errorf("tls system trust: {}", gnutls_strerror(rc));
    }
  }
  gnutls_certificate_set_verify_function(im.creds, &TlsHooks::verify);

  // QUIC never sends EndOfEarlyData, hence the flag.
  rc = gnutls_init(&im.session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) return errorf("tls init: {}", gnutls_strerror(rc));
  // Must come before anything that can run a hook, since every hook reads this pointer.
  gnutls_session_set_ptr(im.session, c.get());
  // TLS 1.3 only, with just the AEADs aeadOf() knows; compatibility mode is off because it would
  // add a ChangeCipherSpec that QUIC does not carry.
  rc = gnutls_priority_set_direct(im.session,
                                  "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                                  "+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE",
                                  nullptr);
  if (rc < 0) return errorf("tls priorities: {}", gnutls_strerror(rc));
  rc = gnutls_credentials_set(im.session, GNUTLS_CRD_CERTIFICATE, im.creds);
  if (rc < 0) return errorf("tls credentials: {}", gnutls_strerror(rc));

  gnutls_handshake_set_secret_function(im.session, &TlsHooks::secret);
  gnutls_handshake_set_read_function(im.session, &TlsHooks::handshakeRead);
  gnutls_alert_set_read_function(im.session, &TlsHooks::alertRead);
  // tpSend fills the extension in the ClientHello, and tpRecv reads it from EncryptedExtensions.
  rc = gnutls_session_ext_register(im.session, "QUIC Transport Parameters", 0x39, GNUTLS_EXT_TLS,
                                   &TlsHooks::tpRecv, &TlsHooks::tpSend, nullptr, nullptr, nullptr,
                                   GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
  if (rc < 0) return errorf("tls transport parameters extension: {}", gnutls_strerror(rc));

  // SNI carries host names only, so IP literals are not sent; the certificate check below still
  // uses the name as given.
  if (!cfg.serverName.empty() && !isIpLiteral(cfg.serverName)) {
    rc = gnutls_server_name_set(im.session, GNUTLS_NAME_DNS, cfg.serverName.data(), cfg.serverName.size());
    if (rc < 0) return errorf("tls server name: {}", gnutls_strerror(rc));
  }
  if (!cfg.insecureSkipVerify) {
    // An empty server name passes nullptr, so the chain is checked with no host-name match.
    gnutls_session_set_verify_cert(im.session, cfg.serverName.empty() ? nullptr : cfg.serverName.c_str(), 0);
  }
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : cfg.alpn)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  if (!protos.empty()) {
    // With the mandatory flag, a server that picks none of these fails the handshake, which
    // drive() reports as alert 120.
    rc = gnutls_alpn_set_protocols(im.session, protos.data(), static_cast<unsigned>(protos.size()),
                                   GNUTLS_ALPN_MANDATORY);
    if (rc < 0) return errorf("tls alpn: {}", gnutls_strerror(rc));
  }
  return c;
}

Result<void> TlsClient::drive() {
  if (complete_) return {};
  int rc = gnutls_handshake(impl_->session);
  if (rc == 0) {
    complete_ = true;
    // A handshake that completes without the extension ends with missing_extension.
    if (!peerParams_) {
      alert_ = 109;  // missing_extension
      return makeError("tls: server sent no transport parameters");
    }
    return {};
  }
  // A non-fatal code means GnuTLS needs more handshake bytes, so the caller waits for the next
  // provide().
  if (rc < 0 && !gnutls_error_is_fatal(rc)) return {};
  if (peerParamsError_) return errorf("tls handshake: {}", peerParamsError_);
  if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR || rc == GNUTLS_E_CERTIFICATE_ERROR) {
    alert_ = GNUTLS_A_BAD_CERTIFICATE;
    gnutls_datum_t out{};
    unsigned status = gnutls_session_get_verify_cert_status(impl_->session);
    // status is a bitmask of verification failures; when it is set, the printed text names them.
    if (status && gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) >= 0) {
      std::string text(reinterpret_cast<char*>(out.data), out.size);
      // gnutls_free is a variable that the Windows headers import from a DLL,
      // which a static link cannot resolve; GnuTLS allocates with malloc.
      std::free(out.data);
      return errorf("tls handshake: certificate verification failed: {}", text);
    }
    return errorf("tls handshake: certificate verification failed");
  }
  if (rc == GNUTLS_E_NO_APPLICATION_PROTOCOL) alert_ = 120;  // no_application_protocol
  return errorf("tls handshake: {}", gnutls_strerror(rc));
}

// The first handshake step produces the ClientHello, which reaches onHandshakeData at Initial
// level through handshakeRead.
Result<void> TlsClient::start() { return drive(); }

Result<void> TlsClient::provide(Level level, ByteView data) {
  if (!data.empty()) {
    // Bytes are written at their own level before the handshake is stepped, so that step can use
    // them; empty data skips the write but still steps.
    int rc = gnutls_handshake_write(impl_->session, gnutlsLevel(level), data.data(), data.size());
    if (rc < 0 && gnutls_error_is_fatal(rc)) return errorf("tls handshake: {}", gnutls_strerror(rc));
  }
  if (complete_) return {};  // post-handshake messages (tickets) are not used
  return drive();
}

std::string TlsClient::alpn() const {
  gnutls_datum_t p{};
  // Empty when no protocol has been selected, for example before completion.
  if (gnutls_alpn_get_selected_protocol(impl_->session, &p) < 0) return {};
  return std::string(reinterpret_cast<char*>(p.data), p.size);
}

}  // namespace ovry::quic
