#include "rtsp/ViewerAuth.h"

#include "base/GRef.h"
#include "base/Log.h"
#include "base/Printable.h"
#include "rtsp/FailedLoginLog.h"
#include "rtsp/StreamMountPoints.h"

#include <glib/gstdio.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace orvane {

template <>
struct GRefTraits<GstRTSPToken> {
  static GstRTSPToken* ref(GstRTSPToken* p) { return gst_rtsp_token_ref(p); }
  static void unref(GstRTSPToken* p) { gst_rtsp_token_unref(p); }
  static bool floating(GstRTSPToken*) { return false; }
};

const char* const kViewerRealm = "Orvane RTSP Server";

bool ViewerAccount::MayWatch(const std::string& serverPath) const {
  return allPaths || std::find(paths.begin(), paths.end(), serverPath) != paths.end();
}

std::string ViewerPasswordHash(const std::string& name, const std::string& password) {
  const std::string text = name + ":" + kViewerRealm + ":" + password;
  GCharPtr hash(
      g_compute_checksum_for_string(G_CHECKSUM_MD5, text.data(), static_cast<gssize>(text.size())));
  return hash.get();
}

namespace {

// The token field that names the viewer a request authenticated as.
constexpr const char* kViewerField = "orvane.viewer";

struct Viewer {
  ViewerAccount account;
  std::string hash;  // md5(name:realm:password), from the password or as configured
};

}  // namespace

struct ViewerAuthState {
  std::map<std::string, Viewer> viewers;  // by name; fixed after construction
  FailedLoginLog failures;
};

}  // namespace orvane

G_BEGIN_DECLS
#define ORVANE_TYPE_VIEWER_AUTH (orvane_viewer_auth_get_type())
G_DECLARE_FINAL_TYPE(OrvaneViewerAuth, orvane_viewer_auth, ORVANE, VIEWER_AUTH, GstRTSPAuth)
G_END_DECLS

struct _OrvaneViewerAuth {
  GstRTSPAuth parent;
  orvane::ViewerAuthState* state;
};

G_DEFINE_TYPE(OrvaneViewerAuth, orvane_viewer_auth, GST_TYPE_RTSP_AUTH)

#define PARENT_CLASS GST_RTSP_AUTH_CLASS(orvane_viewer_auth_parent_class)

namespace {

orvane::ViewerAuthState& StateOf(GstRTSPAuth* auth) { return *ORVANE_VIEWER_AUTH(auth)->state; }

std::string ClientAddress(GstRTSPContext* ctx) {
  const gchar* ip = ctx->conn ? gst_rtsp_connection_get_ip(ctx->conn) : nullptr;
  return ip ? ip : "0.0.0.0";
}

// The library's authentication of the request's credentials, once per request: sets the
// token of the viewer they prove, if any.
bool Authenticated(GstRTSPAuth* auth, GstRTSPContext* ctx) {
  if (ctx->token == nullptr && PARENT_CLASS->authenticate) PARENT_CLASS->authenticate(auth, ctx);
  return ctx->token != nullptr &&
         gst_rtsp_token_get_string(ctx->token, orvane::kViewerField) != nullptr;
}

// Answers the request with `code` (and, for 401, a challenge), as the library answers
// its own refusals; the library sends nothing more for a refused check.
void Refuse(GstRTSPAuth* auth, GstRTSPContext* ctx, GstRTSPStatusCode code) {
  gst_rtsp_message_init_response(ctx->response, code, gst_rtsp_status_as_text(code), ctx->request);
  if (code == GST_RTSP_STS_UNAUTHORIZED)
    GST_RTSP_AUTH_GET_CLASS(auth)->generate_authenticate_header(auth, ctx);
  gst_rtsp_client_send_message(ctx->client, ctx->session, ctx->response);
}

// The server path a request names: the first segment of its path ("" for "*" and "/").
std::string ServerPathOf(GstRTSPContext* ctx) {
  if (!ctx->request) return {};
  const gchar* text = nullptr;
  if (gst_rtsp_message_parse_request(ctx->request, nullptr, &text, nullptr) != GST_RTSP_OK ||
      !text || std::strcmp(text, "*") == 0) {
    return {};
  }
  GstRTSPUrl fallback{};
  const std::string path = orvane::RequestPath(ctx->uri ? ctx->uri : &fallback);
  const auto end = path.find_first_of("/?", 1);
  return path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

struct Credentials {
  GstRTSPAuthCredential** list = nullptr;
  explicit Credentials(GstRTSPMessage* request)
      : list(request ? gst_rtsp_message_parse_auth_credentials(request, GST_RTSP_HDR_AUTHORIZATION)
                     : nullptr) {}
  ~Credentials() {
    if (list) gst_rtsp_auth_credentials_free(list);
  }
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
};

const char* Param(const GstRTSPAuthCredential* credential, const char* name) {
  if (!credential->params) return nullptr;
  for (GstRTSPAuthParam** param = credential->params; *param; ++param) {
    if ((*param)->name && (*param)->value && std::strcmp((*param)->name, name) == 0)
      return (*param)->value;
  }
  return nullptr;
}

// The user a Basic authorization names (the text before its first ':').
std::string BasicUser(const char* authorization) {
  gsize length = 0;
  orvane::GCharPtr decoded(
      reinterpret_cast<gchar*>(g_base64_decode(authorization ? authorization : "", &length)));
  const std::string text(decoded.get() ? decoded.get() : "", decoded.get() ? length : 0);
  return text.substr(0, text.find(':'));
}

// What a refused request's credentials were: the user they name, and whether they were
// a Digest response right for that user's password but made with a nonce we no longer
// hold (the client should retry with the fresh one, with no new password asked).
struct Attempt {
  bool present = false;
  std::string user;
  bool staleNonce = false;
};

Attempt AttemptOf(orvane::ViewerAuthState& state, GstRTSPContext* ctx) {
  Attempt attempt;
  Credentials credentials(ctx->request);
  if (!credentials.list) return attempt;
  for (GstRTSPAuthCredential** it = credentials.list; *it; ++it) {
    const GstRTSPAuthCredential* credential = *it;
    if (credential->scheme == GST_RTSP_AUTH_BASIC) {
      attempt.present = true;
      attempt.user = BasicUser(credential->authorization);
    } else if (credential->scheme == GST_RTSP_AUTH_DIGEST) {
      attempt.present = true;
      const char* user = Param(credential, "username");
      const char* nonce = Param(credential, "nonce");
      const char* uri = Param(credential, "uri");
      const char* response = Param(credential, "response");
      attempt.user = user ? user : "";
      auto viewer = state.viewers.find(attempt.user);
      if (viewer == state.viewers.end() || !nonce || !uri || !response) continue;
      orvane::GCharPtr expected(gst_rtsp_generate_digest_auth_response_from_md5(
          nullptr, gst_rtsp_method_as_text(ctx->method), viewer->second.hash.c_str(), uri, nonce));
      if (expected && std::strcmp(expected.get(), response) == 0) attempt.staleNonce = true;
    }
  }
  return attempt;
}

}  // namespace

// Connection thread, for every request and for the library's own checks of it.
static gboolean orvane_viewer_auth_check(GstRTSPAuth* auth, GstRTSPContext* ctx,
                                         const gchar* check) {
  const bool url = g_str_equal(check, GST_RTSP_AUTH_CHECK_URL);
  if (!url && !g_str_has_prefix(check, "auth.check.media.factory.")) {
    return PARENT_CLASS->check(auth, ctx, check);  // the connection, client transport settings
  }
  // Asking what the server supports needs no account: players ask before they log in.
  if (url && ctx->method == GST_RTSP_OPTIONS) return TRUE;
  if (!Authenticated(auth, ctx)) {
    Refuse(auth, ctx, GST_RTSP_STS_UNAUTHORIZED);
    return FALSE;
  }
  if (!url) return TRUE;  // the path was checked with the URL
  orvane::ViewerAuthState& state = StateOf(auth);
  const std::string name = gst_rtsp_token_get_string(ctx->token, orvane::kViewerField);
  const std::string server = ServerPathOf(ctx);
  auto viewer = state.viewers.find(name);
  if (!server.empty() &&
      (viewer == state.viewers.end() || !viewer->second.account.MayWatch(server))) {
    state.failures.Note(ClientAddress(ctx), "user \"" + orvane::Printable(name, 64) +
                                                "\" may not watch \"" +
                                                orvane::Printable(server, 64) + "\": refused");
    Refuse(auth, ctx, GST_RTSP_STS_FORBIDDEN);
    return FALSE;
  }
  return TRUE;
}

// Connection thread: the challenge of a 401. The library's fresh nonce, marked stale when
// the request proved the right password with an old one; a refused login is logged.
static void orvane_viewer_auth_generate_authenticate_header(GstRTSPAuth* auth,
                                                            GstRTSPContext* ctx) {
  PARENT_CLASS->generate_authenticate_header(auth, ctx);
  orvane::ViewerAuthState& state = StateOf(auth);
  const Attempt attempt = AttemptOf(state, ctx);
  if (!attempt.present) return;  // the first request of a login: nothing was tried yet
  if (!attempt.staleNonce) {
    state.failures.Note(ClientAddress(ctx), "authentication failed for user \"" +
                                                orvane::Printable(attempt.user, 64) + "\"");
    return;
  }
  for (gint index = 0;; ++index) {
    gchar* value = nullptr;
    if (gst_rtsp_message_get_header(ctx->response, GST_RTSP_HDR_WWW_AUTHENTICATE, &value, index) !=
        GST_RTSP_OK) {
      break;
    }
    if (value && g_str_has_prefix(value, "Digest ")) {
      const std::string stale = std::string(value) + ", stale=true";
      gst_rtsp_message_remove_header(ctx->response, GST_RTSP_HDR_WWW_AUTHENTICATE, index);
      gst_rtsp_message_add_header(ctx->response, GST_RTSP_HDR_WWW_AUTHENTICATE, stale.c_str());
      break;
    }
  }
}

static void orvane_viewer_auth_finalize(GObject* object) {
  delete ORVANE_VIEWER_AUTH(object)->state;
  G_OBJECT_CLASS(orvane_viewer_auth_parent_class)->finalize(object);
}

static void orvane_viewer_auth_class_init(OrvaneViewerAuthClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = orvane_viewer_auth_finalize;
  GST_RTSP_AUTH_CLASS(klass)->check = orvane_viewer_auth_check;
  GST_RTSP_AUTH_CLASS(klass)->generate_authenticate_header =
      orvane_viewer_auth_generate_authenticate_header;
}

static void orvane_viewer_auth_init(OrvaneViewerAuth* self) { self->state = nullptr; }

namespace orvane {

namespace {

// The library takes Digest hashes only from an htdigest file: each hashed account goes
// through a private temporary one (its own file, so that it gets its own token), removed
// at once.
bool AddDigestHash(GstRTSPAuth* auth, const std::string& name, const std::string& hash,
                   GstRTSPToken* token) {
  GError* raw = nullptr;
  gchar* rawPath = nullptr;
  const gint fd = g_file_open_tmp("orvane-viewer-XXXXXX", &rawPath, &raw);
  GErrorPtr error(raw);
  GCharPtr path(rawPath);
  if (fd < 0) return false;
  g_close(fd, nullptr);
  const std::string line = name + ":" + kViewerRealm + ":" + hash + "\n";
  raw = nullptr;
  const bool written =
      g_file_set_contents_full(path.get(), line.data(), static_cast<gssize>(line.size()),
                               G_FILE_SET_CONTENTS_NONE, 0600, &raw);
  error.reset(raw);
  const bool parsed = written && gst_rtsp_auth_parse_htdigest(auth, path.get(), token);
  g_unlink(path.get());
  return parsed;
}

}  // namespace

GstRTSPAuth* ViewerAuthNew(const std::vector<ViewerAccount>& accounts) {
  auto* self = static_cast<OrvaneViewerAuth*>(g_object_new(ORVANE_TYPE_VIEWER_AUTH, nullptr));
  self->state = new ViewerAuthState();
  GstRTSPAuth* auth = GST_RTSP_AUTH(self);
  gst_rtsp_auth_set_realm(auth, kViewerRealm);

  bool basic = false;
  for (const ViewerAccount& account : accounts) {
    auto token = GRef<GstRTSPToken>::Adopt(
        gst_rtsp_token_new(kViewerField, G_TYPE_STRING, account.name.c_str(), nullptr));
    Viewer viewer{account, account.passwordHash};
    if (account.passwordHash.empty()) {
      viewer.hash = ViewerPasswordHash(account.name, account.password);
      gst_rtsp_auth_add_digest(auth, account.name.c_str(), account.password.c_str(), token.get());
      if (account.allowBasic) {
        GCharPtr credentials(
            gst_rtsp_auth_make_basic(account.name.c_str(), account.password.c_str()));
        gst_rtsp_auth_add_basic(auth, credentials.get(), token.get());
        basic = true;
      }
    } else if (!AddDigestHash(auth, account.name, account.passwordHash, token.get())) {
      LOG(ERROR) << "user " << account.name << ": its PasswordHash could not be installed";
      continue;
    }
    self->state->viewers.emplace(account.name, std::move(viewer));
  }
  gst_rtsp_auth_set_supported_methods(
      auth, basic ? static_cast<GstRTSPAuthMethod>(GST_RTSP_AUTH_DIGEST | GST_RTSP_AUTH_BASIC)
                  : GST_RTSP_AUTH_DIGEST);
  return auth;
}

}  // namespace orvane
