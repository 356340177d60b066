#pragma once
// The client's logger ("CTransferClient") and the status texts: the client
// and the staging, merge and transfer steps it drives all log under the
// client's name.
#include "logging/Logger.h"

CLogger& ClientLog();
// The text of a HAUL_STATUS; "HAUL Status Unknown" for any other value.
const wchar_t* HaulStatusText(int status);
