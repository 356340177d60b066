#pragma once
// The client's logger ("CTransferClient") and the status texts, shared by
// the client's source files.
#include "logging/Logger.h"

CLogger& ClientLog();
// The text of a HAUL_STATUS; "HAUL Status Unknown" for any other value.
const wchar_t* HaulStatusText(int status);
