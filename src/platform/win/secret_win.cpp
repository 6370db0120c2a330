// Password protection on Windows: DPAPI bound to the current user account, so
// the stored value is useless on another account or machine.

#include "platform/secret.h"

#include <windows.h>
#include <wincrypt.h>

#include <climits>
#include <cstdio>

#include "platform/win/utf.h"

namespace ovry::platform {
namespace {

// Errors that mean "this blob is not ours to open" rather than a broken
// system: a value copied from another account or machine, or damaged text.
bool isForeignOrDamaged(DWORD code) {
  switch (code) {
    case ERROR_INVALID_DATA:
    case static_cast<DWORD>(NTE_BAD_DATA):
    case static_cast<DWORD>(NTE_BAD_KEY_STATE):
    case static_cast<DWORD>(NTE_BAD_KEY):
    case static_cast<DWORD>(NTE_BAD_SIGNATURE):
    case static_cast<DWORD>(NTE_BAD_VER):
    case static_cast<DWORD>(CRYPT_E_ASN1_BADTAG):
      return true;
    default:
      return false;
  }
}

std::string codeText(DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(code));
  return win32ErrorText(code) + " (" + hex + ")";
}

// Copies the output blob and wipes the buffer the system allocated for it.
std::string takeBlob(DATA_BLOB& out) {
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  out.pbData = nullptr;
  return bytes;
}

}  // namespace

Result<std::string> protectSecret(std::string_view plain) {
  if (plain.size() > static_cast<size_t>(INT_MAX)) return makeError("protect secret: value too long");
  DATA_BLOB in{static_cast<DWORD>(plain.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{0, nullptr};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return errorf("protect secret: {}", codeText(GetLastError()));
  }
  return takeBlob(out);
}

Result<std::string> unprotectSecret(std::string_view blob) {
  if (blob.empty()) return makeError("unprotect secret: empty value");
  if (blob.size() > static_cast<size_t>(INT_MAX)) return makeError("unprotect secret: value too long");
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  DATA_BLOB out{0, nullptr};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    const DWORD code = GetLastError();
    if (isForeignOrDamaged(code)) {
      return errorf(
          "unprotect secret: the value was protected by another Windows account or machine, or is damaged: {}",
          codeText(code));
    }
    return errorf("unprotect secret: {}", codeText(code));
  }
  return takeBlob(out);
}

}  // namespace ovry::platform
