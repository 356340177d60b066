#pragma once
// One job of a client operation: a manifest check (phase 0), a post (2), the
// download of a new manifest's files (3) or an explicit download (4). The
// client's m_jobs owns the chain; the pointers in a node are borrowed from
// the client.
class CRequestInfo;
class CActionCallback;
class CResponseAction;

struct JobNode {
    CRequestInfo* request = nullptr;
    JobNode* next = nullptr;
    CActionCallback* callback = nullptr;
    CResponseAction* responseAction = nullptr;
    int phase = 0;
    // Phases 0 and 2: 1 when the job is to run, else 0. Phases 3 and 4: the
    // number of files to transfer.
    int count = 0;
};

// Job phases.
constexpr int JOB_PHASE_CHECK = 0;
constexpr int JOB_PHASE_POST = 2;
constexpr int JOB_PHASE_MANIFEST_FILES = 3;
constexpr int JOB_PHASE_DOWNLOAD = 4;
