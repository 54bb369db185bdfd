// Who and where the program runs: the logged-on user, the registered owner
// and organization of the system, the computer's name, the e-mail address
// the user once gave the logger, and which Windows generation this is.
// The options object takes its identity defaults from here and the
// report's general section prints them. Nothing here raises: a fact the
// platform does not give is an empty text (or class 0).
#pragma once

#include "rtl/RtlTypes.h"

// Operating-system version classes, the index of the system information's
// name table; 0 = not recognised.
enum : Byte {
    osvUnknown = 0, osv2000 = 1, osvXP = 2, osv2003 = 3, osvVista = 4, osv2008 = 5, osv7 = 6, osv2008R2 = 7,
    osv8 = 8, osv2012 = 9, osv81 = 10, osv2012R2 = 11,
};

String GetUserNameText();
String GetRegisteredOwner();
String GetRegisteredOrganization();
String GetComputerNameText();
// Section "User", key "Email" of the logger's configuration store.
String GetUserEMail();
void SetUserEMail(const String& text);

// Detected once and kept, unless the version record could not be read.
Byte GetOSVersionClass();
bool IsWindowsVistaOrLater();
// Forgets the kept class (tests that play another system).
void ResetOSVersionClass();
