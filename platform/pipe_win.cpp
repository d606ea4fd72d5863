#include "platform/pipe.h"

#include "platform/process_image.h"

#include <windows.h>
#include <sddl.h>

#include <climits>
#include <cwchar>

// Named pipes as the kernel gives them: the access rule's SDDL becomes the instance's DACL, so a
// refused client's CreateFileW fails and ConnectNamedPipe never returns for it.
namespace platform::pipe {
namespace {

constexpr DWORD BufferSize = 8192;
constexpr std::size_t MaxNameLength = 256; // the whole "\\.\pipe\..." text
constexpr DWORD WaitRetryPauseMs = 10;
constexpr DWORD WriteTimeoutMs = 2000; // a server that takes no message for this long is given up

HANDLE toHandle(NativeHandle handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

NativeHandle fromHandle(HANDLE handle)
{
    return reinterpret_cast<NativeHandle>(handle);
}

void closeHandle(NativeHandle &handle)
{
    if (handle >= 0)
        ::CloseHandle(toHandle(handle));
    handle = -1;
}

const wchar_t *wide(const std::u16string &text)
{
    return reinterpret_cast<const wchar_t *>(text.c_str());
}

// Remote names ("\\host\pipe\...") and names the kernel would cut at a NUL are refused here, so
// nothing goes out to the network.
bool isLocalPipeName(const std::u16string &name)
{
    static const std::u16string LocalPrefix = u"\\\\.\\pipe\\";
    if (name.size() <= LocalPrefix.size() || name.size() > MaxNameLength)
        return false;
    if (name.find(u'\0') != std::u16string::npos)
        return false;
    return ::_wcsnicmp(wide(name), wide(LocalPrefix), LocalPrefix.size()) == 0;
}

Result resultOfError(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return Result::NotFound;
    case ERROR_SEM_TIMEOUT:
        return Result::Timeout;
    case ERROR_PIPE_BUSY:
        return Result::Busy;
    case ERROR_ACCESS_DENIED:
        return Result::AccessDenied;
    case ERROR_MORE_DATA:
        return Result::MoreData;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
        return Result::BrokenPipe;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return Result::InvalidName;
    default:
        return Result::Failed;
    }
}

// The rule's SDDL as a security descriptor, freed with LocalFree.
class SecurityDescriptor
{
public:
    explicit SecurityDescriptor(const std::u16string &sddl)
    {
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl), SDDL_REVISION_1, &m_descriptor,
                                                                    nullptr))
            m_descriptor = nullptr;
    }
    ~SecurityDescriptor()
    {
        if (m_descriptor)
            ::LocalFree(m_descriptor);
    }
    SecurityDescriptor(const SecurityDescriptor &) = delete;
    SecurityDescriptor &operator=(const SecurityDescriptor &) = delete;

    PSECURITY_DESCRIPTOR get() const { return m_descriptor; }

private:
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
};

} // namespace

Result ServerPipe::create(const std::u16string &name, const AccessRule &rule, ServerPipe &pipe)
{
    pipe.close();
    if (!isLocalPipeName(name))
        return Result::InvalidName;
    const SecurityDescriptor descriptor(rule.sddl());
    if (!descriptor.get())
        return Result::Failed;
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor.get();
    attributes.bInheritHandle = FALSE;
    const HANDLE handle = ::CreateNamedPipeW(
        wide(name), PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS | PIPE_WAIT,
        1, BufferSize, BufferSize, 0, &attributes);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // Another process's instance that we may not open also means the name is taken.
        return error == ERROR_ACCESS_DENIED ? Result::Busy : resultOfError(error);
    }
    pipe.m_listener = fromHandle(handle);
    pipe.m_rule = rule;
    return Result::Success;
}

void ServerPipe::close()
{
    m_connection = -1;
    closeHandle(m_listener);
    m_clientProcessId = 0;
    m_clientImagePath.reset();
}

Result ServerPipe::connect()
{
    if (m_listener < 0)
        return Result::Failed;
    if (m_connection >= 0)
        return Result::Busy;
    const HANDLE handle = toHandle(m_listener);
    if (!::ConnectNamedPipe(handle, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED)
        return Result::Failed;
    m_connection = m_listener;
    ULONG processId = 0;
    if (::GetNamedPipeClientProcessId(handle, &processId))
        m_clientProcessId = static_cast<long>(processId);
    // Looked up at once: the kernel keeps no image path with the connection.
    if (m_clientProcessId > 0)
        m_clientImagePath = processImagePath(m_clientProcessId);
    return Result::Success;
}

Result ServerPipe::read(void *buffer, std::size_t size, std::size_t *bytesRead)
{
    *bytesRead = 0;
    if (m_connection < 0)
        return Result::Failed;
    const DWORD wanted = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    DWORD got = 0;
    const BOOL complete = ::ReadFile(toHandle(m_connection), buffer, wanted, &got, nullptr);
    *bytesRead = got;
    return complete ? Result::Success : resultOfError(::GetLastError());
}

Result ServerPipe::flush()
{
    if (m_connection < 0)
        return Result::Failed;
    return ::FlushFileBuffers(toHandle(m_connection)) ? Result::Success : resultOfError(::GetLastError());
}

Result ServerPipe::disconnect()
{
    if (m_connection < 0)
        return Result::Failed;
    const BOOL disconnected = ::DisconnectNamedPipe(toHandle(m_connection));
    m_connection = -1;
    m_clientProcessId = 0;
    m_clientImagePath.reset();
    return disconnected ? Result::Success : resultOfError(::GetLastError());
}

Result waitForInstance(const std::u16string &name, int timeoutMs)
{
    if (!isLocalPipeName(name))
        return Result::InvalidName;
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs > 0 ? timeoutMs : 0);
    bool instanceSeen = false;
    for (;;) {
        const ULONGLONG now = ::GetTickCount64();
        // 0 would mean the server's default time-out; NMPWAIT_NOWAIT (1 ms) is the shortest wait.
        const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : NMPWAIT_NOWAIT;
        if (::WaitNamedPipeW(wide(name), left))
            return Result::Success;
        const DWORD error = ::GetLastError();
        const Result result = resultOfError(error);
        if (result == Result::Timeout || result == Result::InvalidName)
            return result;
        if (!instanceSeen && result == Result::NotFound)
            return result;
        // Any other failure: the instance we waited for was closed under us (wine ends the wait
        // with an unmapped status). Its successor may come while there is time left; until it
        // does, the name is not found.
        instanceSeen = true;
        if (::GetTickCount64() >= deadline)
            return Result::Timeout;
        ::Sleep(WaitRetryPauseMs);
    }
}

Result ClientPipe::open(const std::u16string &name, ClientPipe &pipe)
{
    pipe.close();
    if (!isLocalPipeName(name))
        return Result::InvalidName;
    const HANDLE handle =
        ::CreateFileW(wide(name), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return resultOfError(::GetLastError());
    pipe.m_socket = fromHandle(handle);
    ULONG processId = 0;
    if (::GetNamedPipeServerProcessId(handle, &processId))
        pipe.m_serverProcessId = static_cast<long>(processId);
    return Result::Success;
}

void ClientPipe::close()
{
    closeHandle(m_socket);
    m_serverProcessId = 0;
}

// The kernel records the session in which the server created the instance.
bool ClientPipe::serverBelongsToSession(std::uint32_t sessionId) const
{
    ULONG serverSession = 0;
    return m_socket >= 0 && ::GetNamedPipeServerSessionId(toHandle(m_socket), &serverSession)
        && static_cast<std::uint32_t>(serverSession) == sessionId;
}

// Overlapped, so that a server that takes no message cannot hold the writer: after 2 s the write
// is cancelled. A message pipe takes a message whole or not at all.
Result ClientPipe::write(const void *data, std::size_t size, std::size_t *bytesWritten)
{
    *bytesWritten = 0;
    if (m_socket < 0 || size > MAXDWORD)
        return Result::Failed;
    const HANDLE pipe = toHandle(m_socket);
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr)
        return Result::Failed;
    Result result = Result::Success;
    if (!::WriteFile(pipe, data, static_cast<DWORD>(size), nullptr, &overlapped)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_IO_PENDING)
            result = resultOfError(error);
        else if (::WaitForSingleObject(overlapped.hEvent, WriteTimeoutMs) != WAIT_OBJECT_0)
            ::CancelIoEx(pipe, &overlapped);
    }
    if (result == Result::Success) {
        // Waits for the write or its cancellation; a write that finished first still counts.
        DWORD written = 0;
        if (::GetOverlappedResult(pipe, &overlapped, &written, TRUE)) {
            *bytesWritten = written;
        } else {
            const DWORD error = ::GetLastError();
            result = error == ERROR_OPERATION_ABORTED ? Result::Timeout : resultOfError(error);
        }
    }
    ::CloseHandle(overlapped.hEvent);
    return result;
}

} // namespace platform::pipe
