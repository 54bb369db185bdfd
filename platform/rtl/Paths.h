// Windows-style file names over the local file system.
//
// Drive letters come from the environment variable KVX_DRIVES, a list of
// "letter=local folder[:type]" items separated by ';', for example
//   C=/srv/c;D=/mnt/d:remote;E=/media/cd:cdrom;N=/mnt/n:remote=\\srv\share
// where type is one of fixed (the default), remote, removable, cdrom and
// ramdisk; a remote drive may name its network share after '='. A suffix
// after the folder's last ':' is always read as a type when it holds no '/'.
// The map is read once, at its first use; an entry without a single drive
// letter, with an unknown type, without a folder or for a letter given
// twice makes that use (and every later one) raise EArgumentException
// naming the entry, rather than silently working with another map. Only
// LocalToWindowsPath, which names local files, keeps the local name then.
//
// A name such as "D:\Data\BREVLUND.INI" is looked up below the drive's
// folder; each component is matched without regard to case, as the Windows
// file system does, except that a local entry whose name is not valid UTF-8
// is found only by its exact bytes (decoding it would make different names
// look alike). A name holding an unpaired surrogate names no local file. A
// local absolute name (beginning with '/') is used as it is, so both kinds
// of names work everywhere. A UNC name ("\\server\share\...") is looked
// up below the folder of the remote drive that names its share; for a share
// that no drive names the file functions fail with ERROR_BAD_NETPATH.
// Both '\' and '/' separate components.
#pragma once

#include "rtl/RtlTypes.h"

enum : Cardinal {
    DRIVE_UNKNOWN = 0,
    DRIVE_NO_ROOT_DIR = 1,
    DRIVE_REMOVABLE = 2,
    DRIVE_FIXED = 3,
    DRIVE_REMOTE = 4,
    DRIVE_CDROM = 5,
    DRIVE_RAMDISK = 6,
};

constexpr Char PathDelim = u'\\';

// Reads KVX_DRIVES again (it is read once, at first use, otherwise); a
// malformed value is reported at the next use.
void ReloadDriveMap();
// Replaces the drive map with the given list (same syntax as KVX_DRIVES);
// a malformed list raises EArgumentException and leaves the map as it was.
void SetDriveMap(StringView drives);

// The local name (UTF-8) for a Windows-style or local name. Components that
// exist are given with their actual case; "." and ".." are resolved without
// leaving the drive's folder. Empty for a UNC name whose share no drive
// names, an unmapped drive or an empty name.
UTF8String MapToLocalPath(StringView fileName);
// The reason the drive map is refused ("Invalid KVX_DRIVES entry ..."), or
// empty when it is usable; reads KVX_DRIVES when nothing has yet. A program
// asks at its start, to name the bad entry before anything needs a drive.
String DriveMapError();

// The Windows-style name of a local name: a drive name when it lies under a
// mapped drive's folder, otherwise the local name as it is (also while the
// map is refused: this never raises).
String LocalToWindowsPath(const UTF8String& localName);

// The type of the drive whose root is given ("C:\", "C:" or "C"); for an
// empty root, the drive of the current folder. DRIVE_NO_ROOT_DIR for an
// unmapped letter or a mapped folder that does not exist.
Cardinal GetDriveType(StringView rootPath);

bool FileExists(StringView fileName);
bool DirectoryExists(StringView directory);
// Creates the folder and any missing parents; true when it exists at the end.
bool ForceDirectories(StringView directory);
bool DeleteFile(StringView fileName);
// Fails (false) when newName already exists, as the system's rename does.
bool RenameFile(StringView oldName, StringView newName);
String GetCurrentDir();

// Name parts. The drive part is "X:" or "\\server\share".
String ExtractFilePath(StringView fileName);
String ExtractFileDir(StringView fileName);
String ExtractFileName(StringView fileName);
String ExtractFileExt(StringView fileName);
String ExtractFileDrive(StringView fileName);
String ChangeFileExt(StringView fileName, StringView extension);
String IncludeTrailingPathDelimiter(StringView path);
String ExcludeTrailingPathDelimiter(StringView path);
// The full name with "." and ".." resolved; relative names are taken from
// the current folder, "\name" from the current drive's root.
String ExpandFileName(StringView fileName);
// ExpandFileName, with the drive of a mapped network drive replaced by its
// share ("N:\lib" becomes "\\srv\share\lib"); other names as ExpandFileName.
String ExpandUNCFileName(StringView fileName);
