#include "transfers/utils/ClientLog.h"

CLogger& ClientLog()
{
    // Never destroyed: a state-change thread may still log while the
    // process exits.
    static CLogger* s_logger = new CLogger("CTransferClient");
    return *s_logger;
}
