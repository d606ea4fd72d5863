#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform::shell {

enum class Result {
    Success,
    AlreadyEntered, // the thread was already in an apartment of the same kind (S_FALSE): still a success
    ChangedMode,    // the thread is in an apartment of the other kind (RPC_E_CHANGED_MODE)
    NotInitialized, // no apartment on the calling thread
    NotFound,
    AccessDenied,
    Failed,
};

const char *resultName(Result result);

// The COM apartment of the calling thread.
enum class Apartment {
    None,
    SingleThreaded,
    MultiThreaded,
};

// CoInitializeEx: Success and AlreadyEntered each need one leaveApartment; ChangedMode leaves the
// thread as it was and needs none.
Result enterApartment(Apartment apartment);
// CoUninitialize: undoes one successful enterApartment of this thread.
void leaveApartment();
Apartment currentApartment();

// Enters an apartment for its lifetime and leaves it again exactly when it entered it.
class ApartmentScope
{
public:
    explicit ApartmentScope(Apartment apartment) : m_result(enterApartment(apartment)) {}
    ~ApartmentScope()
    {
        if (entered())
            leaveApartment();
    }
    ApartmentScope(const ApartmentScope &) = delete;
    ApartmentScope &operator=(const ApartmentScope &) = delete;

    bool entered() const { return m_result == Result::Success || m_result == Result::AlreadyEntered; }
    Result result() const { return m_result; }

private:
    Result m_result;
};

// What a shortcut file holds.
struct ShellLinkFields {
    std::u16string targetPath;
    std::vector<std::u16string> arguments; // each one argument; the backend quotes them
    std::u16string workingDirectory;
    std::u16string description;
    std::u16string iconPath;
    int iconIndex = 0;
    std::u16string appUserModelId; // PKEY_AppUserModel_ID
};

struct LinkData;

// A property value (PROPVARIANT) that owns its text and frees it on destruction.
class PropertyValue
{
public:
    // A wide-string value (VT_LPWSTR) holding a copy of the text.
    static Result fromString(const std::u16string &text, PropertyValue &value);

    const std::u16string &text() const { return m_text; }

private:
    friend class PropertyStore;
    std::u16string m_text;
    std::shared_ptr<void> m_native; // Windows: the PROPVARIANT, cleared when the last copy goes
};

enum class PropertyKey {
    AppUserModelId,
};

// The link's property store (IPropertyStore). Values set become part of the link on commit.
class PropertyStore
{
public:
    PropertyStore() = default;
    bool isValid() const { return m_link != nullptr; }
    Result setValue(PropertyKey key, const PropertyValue &value);
    Result commit();

private:
    friend class ShellLink;
    std::shared_ptr<LinkData> m_link;
    bool m_hasAppUserModelId = false;
    std::u16string m_appUserModelId;
};

// The link's file persistence (IPersistFile).
class PersistFile
{
public:
    PersistFile() = default;
    bool isValid() const { return m_link != nullptr; }
    // Writes the shortcut file whole (IPersistFile::Save with remember set). The POSIX backend
    // replaces it atomically: a reader sees the old file or the new one.
    Result save(const std::u16string &path);

private:
    friend class ShellLink;
    std::shared_ptr<LinkData> m_link;
};

// A shell link object (CLSID_ShellLink, IShellLinkW). Each interface obtained from it holds the
// link alive and releases it on destruction.
class ShellLink
{
public:
    ShellLink() = default;
    // Needs an apartment on the calling thread (NotInitialized otherwise).
    static Result create(ShellLink &link);
    bool isValid() const { return m_link != nullptr; }

    Result setPath(const std::u16string &path);
    Result setArguments(const std::vector<std::u16string> &arguments);
    Result setWorkingDirectory(const std::u16string &folder);
    Result setDescription(const std::u16string &text);
    Result setIconLocation(const std::u16string &path, int index);

    Result queryPropertyStore(PropertyStore &store) const;
    Result queryPersistFile(PersistFile &file) const;

private:
    std::shared_ptr<LinkData> m_link;
};

// Reads a shortcut file written by PersistFile::save (NotFound when there is none, Failed when
// the file is not a shortcut).
Result readShellLink(const std::u16string &path, ShellLinkFields &fields);

} // namespace platform::shell
