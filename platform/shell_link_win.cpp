// Placeholder so that the Windows build links: every call fails until the Win32 backend lands.
#include "platform/shell_link.h"

namespace platform::shell {

const char *resultName(Result) { return "Failed"; }
Result enterApartment(Apartment) { return Result::Failed; }
void leaveApartment() {}
Apartment currentApartment() { return Apartment::None; }
Result PropertyValue::fromString(const std::u16string &, PropertyValue &) { return Result::Failed; }
Result PropertyStore::setValue(PropertyKey, const PropertyValue &) { return Result::Failed; }
Result PropertyStore::commit() { return Result::Failed; }
Result PersistFile::save(const std::u16string &) { return Result::Failed; }
Result ShellLink::create(ShellLink &) { return Result::NotInitialized; }
Result ShellLink::setPath(const std::u16string &) { return Result::Failed; }
Result ShellLink::setArguments(const std::vector<std::u16string> &) { return Result::Failed; }
Result ShellLink::setWorkingDirectory(const std::u16string &) { return Result::Failed; }
Result ShellLink::setDescription(const std::u16string &) { return Result::Failed; }
Result ShellLink::setIconLocation(const std::u16string &, int) { return Result::Failed; }
Result ShellLink::queryPropertyStore(PropertyStore &) const { return Result::Failed; }
Result ShellLink::queryPersistFile(PersistFile &) const { return Result::Failed; }
Result readShellLink(const std::u16string &, ShellLinkFields &) { return Result::Failed; }

} // namespace platform::shell
