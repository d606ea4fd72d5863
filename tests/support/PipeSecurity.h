#pragma once

// What the kernel holds as a named pipe's access rule, for tests of the Windows pipe backend.
// Windows only.

#include <QString>

#include <optional>
#include <string>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

// The DACL of a security descriptor as SDDL text, in the kernel's own spelling.
inline std::optional<QString> daclText(PSECURITY_DESCRIPTOR descriptor)
{
    wchar_t *text = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                &text, nullptr))
        return std::nullopt;
    const QString result = QString::fromWCharArray(text);
    ::LocalFree(text);
    return result;
}

// An SDDL text spelled as the kernel spells it, so that two texts of one rule compare equal.
inline std::optional<QString> kernelSpelling(const std::u16string &sddl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<const wchar_t *>(sddl.c_str()),
                                                                SDDL_REVISION_1, &descriptor, nullptr))
        return std::nullopt;
    const std::optional<QString> text = daclText(descriptor);
    ::LocalFree(descriptor);
    return text;
}

// Opens the pipe for reading its security only (this takes the instance, as any client does) and
// gives the DACL that the kernel keeps for it.
inline std::optional<QString> pipeDacl(const std::u16string &name)
{
    const HANDLE pipe = ::CreateFileW(reinterpret_cast<const wchar_t *>(name.c_str()), READ_CONTROL, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        return std::nullopt;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::optional<QString> text;
    if (::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                          &descriptor) == ERROR_SUCCESS) {
        text = daclText(descriptor);
        ::LocalFree(descriptor);
    }
    ::CloseHandle(pipe);
    return text;
}
