// nl80211 through libnl-genl-3: a scan dump of one link, keeping the BSS
// it is associated with.
#include "luawin/network/NetQueries.h"

#include <cerrno>
#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace Sysbind {
namespace Net {

namespace {

struct CDump {
    CBssInfo* bss = nullptr;
    bool found = false;
    bool done = false;
    int error = 0;
};

int OnBss(nl_msg* msg, void* arg)
{
    auto* dump = static_cast<CDump*>(arg);
    auto* g = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
    nlattr* tb[NL80211_ATTR_MAX + 1] = {};
    if (nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(g, 0), genlmsg_attrlen(g, 0), nullptr) < 0 ||
        !tb[NL80211_ATTR_BSS] || dump->found)
        return NL_SKIP;
    const CBssInfo info = ParseBssAttributes(nla_data(tb[NL80211_ATTR_BSS]), static_cast<std::size_t>(nla_len(tb[NL80211_ATTR_BSS])));
    if (info.associated) {
        *dump->bss = info;
        dump->found = true;
    }
    return NL_SKIP;
}

int OnFinish(nl_msg*, void* arg)
{
    static_cast<CDump*>(arg)->done = true;
    return NL_STOP;
}

int OnError(sockaddr_nl*, nlmsgerr* err, void* arg)
{
    auto* dump = static_cast<CDump*>(arg);
    dump->error = err->error < 0 ? -err->error : EPROTO;
    dump->done = true;
    return NL_STOP;
}

struct CNlSocket {
    nl_sock* sk = nl_socket_alloc();
    nl_msg* msg = nlmsg_alloc();
    nl_cb* cb = nl_cb_alloc(NL_CB_DEFAULT);
    ~CNlSocket()
    {
        if (cb)
            nl_cb_put(cb);
        if (msg)
            nlmsg_free(msg);
        if (sk)
            nl_socket_free(sk);
    }
};

} // namespace

bool QueryAssociatedBss(int ifindex, CBssInfo& bss, int& error)
{
    CNlSocket nl;
    if (!nl.sk || !nl.msg || !nl.cb) {
        error = ENOMEM;
        return false;
    }
    if (genl_connect(nl.sk) < 0) {
        error = EAFNOSUPPORT;
        return false;
    }
    // A kernel that answers nothing must not hold the script.
    timeval tv{2, 0};
    ::setsockopt(nl_socket_get_fd(nl.sk), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int family = genl_ctrl_resolve(nl.sk, "nl80211");
    if (family < 0) {
        error = EOPNOTSUPP; // no Wi-Fi stack at all
        return false;
    }
    if (!genlmsg_put(nl.msg, NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP, NL80211_CMD_GET_SCAN, 0) ||
        nla_put_u32(nl.msg, NL80211_ATTR_IFINDEX, static_cast<uint32_t>(ifindex)) < 0) {
        error = ENOMEM;
        return false;
    }
    CDump dump;
    dump.bss = &bss;
    nl_cb_set(nl.cb, NL_CB_VALID, NL_CB_CUSTOM, OnBss, &dump);
    nl_cb_set(nl.cb, NL_CB_FINISH, NL_CB_CUSTOM, OnFinish, &dump);
    nl_cb_set(nl.cb, NL_CB_ACK, NL_CB_CUSTOM, OnFinish, &dump);
    nl_cb_err(nl.cb, NL_CB_CUSTOM, OnError, &dump);
    if (nl_send_auto(nl.sk, nl.msg) < 0) {
        error = EIO;
        return false;
    }
    while (!dump.done) {
        if (nl_recvmsgs(nl.sk, nl.cb) < 0) {
            if (!dump.done)
                dump.error = dump.error ? dump.error : ETIMEDOUT;
            break;
        }
    }
    if (dump.error) {
        error = dump.error;
        return false;
    }
    if (!dump.found) {
        error = ENOTCONN;
        return false;
    }
    return true;
}

} // namespace Net
} // namespace Sysbind
