/*
 * Drives the Windows shell link object through COM and translates its HRESULTs to Result. A
 * ShellLink owns the IShellLinkW pointer; the store and file wrappers queried from it own their
 * interface plus a share of that link. Setters pass text straight to the COM object, commit adds
 * the property value, and save writes the file unless a setter has refused a text. readShellLink
 * goes the other way, from file to plain struct. The thread must be in an apartment before create
 * and stay in it until the last wrapper is gone.
 */
#include "platform/shell_link.h"

#include <windows.h>
#include <objbase.h>
#include <propidl.h>
#include <propsys.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

// The shell's own link object through COM: IShellLinkW for the fields, IPropertyStore for the
// AppUserModelID, IPersistFile for the .lnk file.
namespace platform::shell {

// The interface one wrapper holds. Interfaces obtained from a link also hold the link's data, so
// that releasing one releases its interface first and then its share of the link.
struct LinkData {
    IUnknown *object = nullptr;
    std::shared_ptr<LinkData> link;
    bool fieldRefused = false; // on the link's own data: a field that Windows would have cut short

    // The body runs before the members are destroyed, so the interface is released while link
    // still keeps the link object alive.
    ~LinkData()
    {
        if (object)
            object->Release();
    }
};

namespace {

// PKEY_AppUserModel_ID: {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, 5.
const PROPERTYKEY AppUserModelIdKey = {{0x9f4c2855, 0x9f79, 0x4b39, {0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3}}, 5};

constexpr int TextBufferUnits = 32768;

// wchar_t has 16 bits on Windows, so the units match. The pointer is valid only while text lives
// unchanged, and a callee that expects a C string stops at the first NUL.
const wchar_t *wide(const std::u16string &text)
{
    return reinterpret_cast<const wchar_t *>(text.c_str());
}

std::u16string fromWide(const wchar_t *text)
{
    return text ? std::u16string(reinterpret_cast<const char16_t *>(text)) : std::u16string();
}

bool holdsNul(const std::u16string &text)
{
    return text.find(u'\0') != std::u16string::npos;
}

// Success is tested first, so S_FALSE also counts as Success; enterApartment has to tell the two
// apart and compares the codes itself.
Result resultOf(HRESULT result)
{
    if (SUCCEEDED(result))
        return Result::Success;
    switch (result) {
    case CO_E_NOTINITIALIZED:
        return Result::NotInitialized;
    case HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND):
    case HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND):
    case STG_E_FILENOTFOUND:
    case STG_E_PATHNOTFOUND:
        return Result::NotFound;
    case E_ACCESSDENIED:
    case STG_E_ACCESSDENIED:
        return Result::AccessDenied;
    default:
        return Result::Failed;
    }
}

template <typename Interface>
Interface *interfaceOf(const std::shared_ptr<LinkData> &data)
{
    // The cast is unchecked: Interface must be the type the pointer was stored as, IShellLinkW for
    // a link's own data or the type given to queryLinkInterface.
    return data ? static_cast<Interface *>(data->object) : nullptr;
}

// An interface of the link, holding the link.
template <typename Interface>
Result queryLinkInterface(const std::shared_ptr<LinkData> &link, REFIID id, std::shared_ptr<LinkData> &out)
{
    IShellLinkW *shellLink = interfaceOf<IShellLinkW>(link);
    if (!shellLink)
        return Result::Failed;
    void *object = nullptr;
    const HRESULT result = shellLink->QueryInterface(id, &object);
    if (FAILED(result) || !object)
        return FAILED(result) ? resultOf(result) : Result::Failed;
    out = std::make_shared<LinkData>();
    out->object = static_cast<Interface *>(object);
    out->link = link;
    return Result::Success;
}

// Quoted as CommandLineToArgvW reads it back: backslashes are literal unless they precede a
// quotation mark, and each argument sits in quotes.
std::u16string quotedArgument(const std::u16string &argument)
{
    std::u16string out = u"\"";
    std::size_t backslashes = 0;
    for (const char16_t c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        // Before a quotation mark the run is doubled and one more is added: a\"b holds one
        // backslash, so three are written before the mark. Before another character the run is
        // copied unchanged.
        out.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
        out.push_back(c);
        backslashes = 0;
    }
    out.append(backslashes * 2, u'\\');
    out.push_back(u'"');
    return out;
}

std::vector<std::u16string> splitArguments(const std::u16string &commandLine)
{
    std::vector<std::u16string> arguments;
    if (commandLine.find_first_not_of(u" \t") == std::u16string::npos)
        return arguments;
    // The first word of a command line follows the program name's rules: put one in front.
    const std::u16string line = u"x " + commandLine;
    int count = 0;
    wchar_t **words = ::CommandLineToArgvW(wide(line), &count);
    if (!words)
        return arguments;
    // Starts at 1 to pass over the placeholder word. The array and its texts are one block, so the
    // texts are copied before LocalFree releases it.
    for (int i = 1; i < count; ++i)
        arguments.push_back(fromWide(words[i]));
    ::LocalFree(words);
    return arguments;
}

// A getter that fails yields empty text, so a field that cannot be read looks the same as an empty
// one.
template <typename Getter>
std::u16string readText(Getter getter)
{
    std::vector<wchar_t> buffer(TextBufferUnits, L'\0');
    if (FAILED(getter(buffer.data(), static_cast<int>(buffer.size()))))
        return std::u16string();
    buffer.back() = L'\0';
    return fromWide(buffer.data());
}

std::u16string readAppUserModelId(IShellLinkW *link)
{
    IPropertyStore *store = nullptr;
    if (FAILED(link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void **>(&store))) || !store)
        return std::u16string();
    PROPVARIANT value;
    PropVariantInit(&value);
    std::u16string text;
    // A link without the property gives a VT_EMPTY value, and text stays empty. The text is copied
    // before PropVariantClear frees the original.
    if (SUCCEEDED(store->GetValue(AppUserModelIdKey, &value)) && value.vt == VT_LPWSTR)
        text = fromWide(value.pwszVal);
    ::PropVariantClear(&value);
    store->Release();
    return text;
}

Result createLinkObject(std::shared_ptr<LinkData> &out)
{
    IShellLinkW *object = nullptr;
    const HRESULT result =
        ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, reinterpret_cast<void **>(&object));
    if (FAILED(result) || !object)
        return FAILED(result) ? resultOf(result) : Result::Failed;
    out = std::make_shared<LinkData>();
    out->object = object;
    return Result::Success;
}

// One text field of the link: a text holding a NUL is refused (Windows would cut it short), and
// the refusal makes the save fail.
template<typename Set>
Result setTextField(const std::shared_ptr<LinkData> &link, const std::u16string &text, Set set)
{
    IShellLinkW *object = interfaceOf<IShellLinkW>(link);
    if (!object)
        return Result::Failed;
    // The flag goes on the link's own data, where save looks for it. A later successful call does
    // not reset it; a new link from create starts without it.
    if (holdsNul(text)) {
        link->fieldRefused = true;
        return Result::Failed;
    }
    return resultOf(set(object));
}

} // namespace

Result enterApartment(Apartment apartment)
{
    if (apartment == Apartment::None)
        return Result::Failed;
    const DWORD model = apartment == Apartment::SingleThreaded ? COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE
                                                               : COINIT_MULTITHREADED;
    const HRESULT result = ::CoInitializeEx(nullptr, model);
    if (result == S_OK)
        return Result::Success;
    if (result == S_FALSE)
        return Result::AlreadyEntered;
    if (result == RPC_E_CHANGED_MODE)
        return Result::ChangedMode;
    return Result::Failed;
}

void leaveApartment()
{
    ::CoUninitialize();
}

Apartment currentApartment()
{
    APTTYPE type = APTTYPE_CURRENT;
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
    if (FAILED(::CoGetApartmentType(&type, &qualifier)))
        return Apartment::None;
    // A thread that never entered one only borrows the process's multithreaded apartment.
    if (qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA)
        return Apartment::None;
    switch (type) {
    case APTTYPE_STA:
    case APTTYPE_MAINSTA:
        return Apartment::SingleThreaded;
    // The neutral apartment has no enumerator of its own and is reported as multithreaded.
    case APTTYPE_MTA:
    case APTTYPE_NA:
        return Apartment::MultiThreaded;
    default:
        return Apartment::None;
    }
}

Result PropertyValue::fromString(const std::u16string &text, PropertyValue &value)
{
    if (holdsNul(text))
        return Result::Failed;
    auto *variant = new PROPVARIANT;
    PropVariantInit(variant);
    variant->vt = VT_LPWSTR;
    // SHStrDupW allocates with the COM task allocator, which PropVariantClear frees with. On
    // failure there is no text to clear, so the struct alone is deleted.
    if (FAILED(::SHStrDupW(wide(text), &variant->pwszVal))) {
        delete variant;
        return Result::Failed;
    }
    value.m_native = std::shared_ptr<void>(variant, [](void *native) {
        auto *owned = static_cast<PROPVARIANT *>(native);
        ::PropVariantClear(owned);
        delete owned;
    });
    value.m_text = text;
    return Result::Success;
}

Result PropertyStore::setValue(PropertyKey key, const PropertyValue &value)
{
    IPropertyStore *store = interfaceOf<IPropertyStore>(m_link);
    if (!store || key != PropertyKey::AppUserModelId || !value.m_native)
        return Result::Failed;
    return resultOf(store->SetValue(AppUserModelIdKey, *static_cast<const PROPVARIANT *>(value.m_native.get())));
}

Result PropertyStore::commit()
{
    IPropertyStore *store = interfaceOf<IPropertyStore>(m_link);
    return store ? resultOf(store->Commit()) : Result::Failed;
}

Result PersistFile::save(const std::u16string &path)
{
    IPersistFile *file = interfaceOf<IPersistFile>(m_link);
    if (!file || holdsNul(path))
        return Result::Failed;
    // m_link holds the file interface; its link member leads to the ShellLink's data, where the
    // setters leave the flag.
    if (m_link->link && m_link->link->fieldRefused)
        return Result::Failed;
    return resultOf(file->Save(wide(path), TRUE));
}

Result ShellLink::create(ShellLink &link)
{
    if (currentApartment() == Apartment::None)
        return Result::NotInitialized;
    return createLinkObject(link.m_link);
}

Result ShellLink::setPath(const std::u16string &path)
{
    return setTextField(m_link, path, [&](IShellLinkW *object) { return object->SetPath(wide(path)); });
}

// Checks and quotes the whole list before the one SetArguments call, so a refused argument leaves
// the former arguments in place. The list {a b, c} becomes "a b" "c", and an empty list sets an
// empty line.
Result ShellLink::setArguments(const std::vector<std::u16string> &arguments)
{
    IShellLinkW *object = interfaceOf<IShellLinkW>(m_link);
    if (!object)
        return Result::Failed;
    std::u16string line;
    for (const std::u16string &argument : arguments) {
        if (holdsNul(argument)) {
            m_link->fieldRefused = true;
            return Result::Failed;
        }
        if (!line.empty())
            line.push_back(u' ');
        line += quotedArgument(argument);
    }
    return resultOf(object->SetArguments(wide(line)));
}

Result ShellLink::setWorkingDirectory(const std::u16string &folder)
{
    return setTextField(m_link, folder, [&](IShellLinkW *object) { return object->SetWorkingDirectory(wide(folder)); });
}

Result ShellLink::setDescription(const std::u16string &text)
{
    return setTextField(m_link, text, [&](IShellLinkW *object) { return object->SetDescription(wide(text)); });
}

Result ShellLink::setIconLocation(const std::u16string &path, int index)
{
    return setTextField(m_link, path, [&](IShellLinkW *object) { return object->SetIconLocation(wide(path), index); });
}

Result ShellLink::queryPropertyStore(PropertyStore &store) const
{
    return queryLinkInterface<IPropertyStore>(m_link, IID_IPropertyStore, store.m_link);
}

Result ShellLink::queryPersistFile(PersistFile &file) const
{
    return queryLinkInterface<IPersistFile>(m_link, IID_IPersistFile, file.m_link);
}

Result readShellLink(const std::u16string &path, ShellLinkFields &fields)
{
    if (holdsNul(path))
        return Result::Failed;
    // Any apartment will do for reading; a thread in the other kind keeps its own.
    const ApartmentScope apartment(Apartment::SingleThreaded);
    // The scope's own result does not decide this, since ChangedMode still means a usable
    // apartment. What counts is whether the thread is in one now.
    if (currentApartment() == Apartment::None)
        return Result::NotInitialized;
    // Declared after the apartment scope, so the COM objects are released before the scope can
    // call CoUninitialize.
    std::shared_ptr<LinkData> link;
    Result result = createLinkObject(link);
    if (result != Result::Success)
        return result;
    std::shared_ptr<LinkData> persist;
    if ((result = queryLinkInterface<IPersistFile>(link, IID_IPersistFile, persist)) != Result::Success)
        return result;
    // Asks the file system first, since its error tells a missing file from a denied one; a
    // failing Load below is reduced to NotFound or Failed.
    const DWORD attributes = ::GetFileAttributesW(wide(path));
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return resultOf(HRESULT_FROM_WIN32(::GetLastError()));
    if ((result = resultOf(interfaceOf<IPersistFile>(persist)->Load(wide(path), STGM_READ))) != Result::Success)
        return result == Result::NotFound ? Result::NotFound : Result::Failed;

    IShellLinkW *object = interfaceOf<IShellLinkW>(link);
    // Filled locally and moved out at the end, so the caller's fields are untouched on failure.
    ShellLinkFields read;
    // SLGP_RAWPATH returns the path with environment variables such as %windir% left unexpanded.
    read.targetPath = readText([&](wchar_t *buffer, int size) { return object->GetPath(buffer, size, nullptr, SLGP_RAWPATH); });
    read.arguments = splitArguments(readText([&](wchar_t *buffer, int size) { return object->GetArguments(buffer, size); }));
    read.workingDirectory = readText([&](wchar_t *buffer, int size) { return object->GetWorkingDirectory(buffer, size); });
    read.description = readText([&](wchar_t *buffer, int size) { return object->GetDescription(buffer, size); });
    int iconIndex = 0;
    read.iconPath = readText([&](wchar_t *buffer, int size) { return object->GetIconLocation(buffer, size, &iconIndex); });
    read.iconIndex = iconIndex;
    read.appUserModelId = readAppUserModelId(object);
    fields = std::move(read);
    return Result::Success;
}

} // namespace platform::shell
