// The settings file of the shipped plug-in is fixed. Windows test programs link
// tests/seams/settings_file_from_environment_win32.cpp in place of this file; an object of a
// program wins over this member of the platform library, which is then never linked in.
#include "platform/file.h"

namespace platform {

std::u16string SettingsFilePath() { return u"C:\\mvdebug.txt"; }

}  // namespace platform
