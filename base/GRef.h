#pragma once
// One owning handle for GLib, GObject and GStreamer references.
//
//   auto caps = GRef<GstCaps>::Adopt(gst_caps_new_empty_simple("video/x-h264"));
//   auto pad  = GRef<GstPad>::Ref(existingPad);   // takes a reference of its own
//
// Adopt takes over a reference the caller owns and refuses a floating one (sink it
// first, or use Ref); Ref adds a reference. Release hands the reference back.

#include <glib-object.h>
#include <gst/gst.h>

#include <cassert>
#include <memory>
#include <utility>

namespace orvane {

template <typename T, typename = void>
struct GRefTraits {
  // Every GObject-derived type.
  static T* ref(T* p) { return static_cast<T*>(g_object_ref(p)); }
  static void unref(T* p) { g_object_unref(p); }
  static bool floating(T* p) { return g_object_is_floating(p); }
};

#define ORVANE_MINI_OBJECT_TRAITS(Type)                                             \
  template <>                                                                       \
  struct GRefTraits<Type> {                                                         \
    static Type* ref(Type* p) {                                                     \
      return reinterpret_cast<Type*>(gst_mini_object_ref(GST_MINI_OBJECT_CAST(p))); \
    }                                                                               \
    static void unref(Type* p) { gst_mini_object_unref(GST_MINI_OBJECT_CAST(p)); }  \
    static bool floating(Type*) { return false; }                                   \
  };
ORVANE_MINI_OBJECT_TRAITS(GstBuffer)
ORVANE_MINI_OBJECT_TRAITS(GstCaps)
ORVANE_MINI_OBJECT_TRAITS(GstMessage)
ORVANE_MINI_OBJECT_TRAITS(GstEvent)
ORVANE_MINI_OBJECT_TRAITS(GstQuery)
ORVANE_MINI_OBJECT_TRAITS(GstSample)
#undef ORVANE_MINI_OBJECT_TRAITS

#define ORVANE_PLAIN_TRAITS(Type, refFn, unrefFn)  \
  template <>                                      \
  struct GRefTraits<Type> {                        \
    static Type* ref(Type* p) { return refFn(p); } \
    static void unref(Type* p) { unrefFn(p); }     \
    static bool floating(Type*) { return false; }  \
  };
ORVANE_PLAIN_TRAITS(GMainContext, g_main_context_ref, g_main_context_unref)
ORVANE_PLAIN_TRAITS(GMainLoop, g_main_loop_ref, g_main_loop_unref)
ORVANE_PLAIN_TRAITS(GSource, g_source_ref, g_source_unref)
#undef ORVANE_PLAIN_TRAITS

template <typename T>
class GRef {
 public:
  GRef() = default;
  ~GRef() { reset(); }

  static GRef Adopt(T* p) {
    assert(p == nullptr || !GRefTraits<T>::floating(p));
    GRef r;
    r.p_ = p;
    return r;
  }
  static GRef Ref(T* p) {
    GRef r;
    r.p_ = p ? GRefTraits<T>::ref(p) : nullptr;
    return r;
  }

  GRef(const GRef& other) : p_(other.p_ ? GRefTraits<T>::ref(other.p_) : nullptr) {}
  GRef(GRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  GRef& operator=(GRef other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) GRefTraits<T>::unref(p);
  }
  [[nodiscard]] T* Release() { return std::exchange(p_, nullptr); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Owning pointers for the plain GLib allocations that carry no reference count.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

}  // namespace orvane
