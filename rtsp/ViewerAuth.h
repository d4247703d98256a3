#pragma once
// Who may watch: with viewer accounts configured, every request but OPTIONS needs the
// credentials of one of them (RTSP Digest, Basic only for accounts that allow it), and a
// viewer asking for a server path outside its list is answered 403. Built on the RTSP
// library's own authentication (its Digest nonces, parsing and response check); ours are
// the checks per request, the stale-nonce hint and the failed-login log.
//
// Threads: the checks run on the connection threads; the auth object is made on the
// service thread before the event loop runs and never changes afterwards.

#include "rtsp/ViewerAccount.h"

#include <gst/rtsp-server/rtsp-server.h>

#include <vector>

namespace orvane {

// A new authentication object for `accounts` (not empty). Full reference.
GstRTSPAuth* ViewerAuthNew(const std::vector<ViewerAccount>& accounts);

// md5(name:realm:password) as 32 lower-case hex digits, the form of a PasswordHash.
std::string ViewerPasswordHash(const std::string& name, const std::string& password);

}  // namespace orvane
