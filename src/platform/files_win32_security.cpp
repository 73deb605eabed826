#include <windows.h>

#include <cstddef>
#include <vector>

#include "base/errors.h"
#include "platform/files_win32_internal.h"

// Access rules and owners: what a journal copies from its list, and whose helper
// files count.

namespace flashtool::win32 {
namespace {

// One part of an object's security descriptor, self-relative so that it can be handed
// to a new file as it is; empty when it cannot be read.
std::vector<std::byte> SecurityOf(HANDLE file, SECURITY_INFORMATION part) {
  DWORD needed = 0;
  std::vector<std::byte> descriptor(256);
  for (;;) {
    if (GetKernelObjectSecurity(file, part, descriptor.data(),
                                static_cast<DWORD>(descriptor.size()), &needed)) {
      return descriptor;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= descriptor.size()) return {};
    descriptor.resize(needed);
  }
}

// The owner a descriptor names; null when there is none.
PSID OwnerSid(std::vector<std::byte>& descriptor) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (descriptor.empty() || !GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted)) {
    return nullptr;
  }
  return owner;
}

// Whether `sid` is this run's user or the owner it gives the files it creates (for an
// administrator that can be the Administrators group).
bool IsThisRunsSid(PSID sid) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  const Handle token(raw);
  for (TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenOwner}) {
    DWORD size = 0;
    GetTokenInformation(token.get(), kind, nullptr, 0, &size);
    std::vector<std::byte> info(size);
    if (size == 0 || !GetTokenInformation(token.get(), kind, info.data(), size, &size)) continue;
    // TOKEN_USER and TOKEN_OWNER both begin with the SID's address.
    const PSID own = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid
                                       : reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner;
    if (EqualSid(own, sid)) return true;
  }
  return false;
}

// The system itself and the administrators.
bool IsSystemSid(PSID sid) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  const auto* id = GetSidIdentifierAuthority(sid);
  if (id == nullptr || !std::equal(id->Value, id->Value + 6, nt.Value)) return false;
  const UCHAR count = *GetSidSubAuthorityCount(sid);
  const DWORD first = *GetSidSubAuthority(sid, 0);
  if (count == 1) return first == SECURITY_LOCAL_SYSTEM_RID;
  return count == 2 && first == SECURITY_BUILTIN_DOMAIN_RID &&
         *GetSidSubAuthority(sid, 1) == DOMAIN_ALIAS_RID_ADMINS;
}

}  // namespace

std::vector<std::byte> AccessRulesOf(NativeHandle file) {
  return SecurityOf(file, DACL_SECURITY_INFORMATION);
}

bool MadeByTrusted(NativeHandle file, NativeHandle reference) {
  std::vector<std::byte> file_owner = SecurityOf(file, OWNER_SECURITY_INFORMATION);
  const PSID maker = OwnerSid(file_owner);
  if (maker == nullptr || !IsValidSid(maker)) return false;
  if (IsThisRunsSid(maker) || IsSystemSid(maker)) return true;
  if (reference == nullptr || reference == NoHandle()) return false;
  std::vector<std::byte> reference_owner = SecurityOf(reference, OWNER_SECURITY_INFORMATION);
  const PSID owner = OwnerSid(reference_owner);
  return owner != nullptr && EqualSid(maker, owner);
}

}  // namespace flashtool::win32
