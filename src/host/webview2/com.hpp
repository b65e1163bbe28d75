// Small COM helpers for the WebView2 backend: an owning pointer, event handlers
// from lambdas, and UTF-8 <-> UTF-16.
#pragma once

#include <windows.h>
// The SDK and the shell headers build on windows.h.
#include <WebView2.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace kestro::host::webview2 {

// Owns one reference. (WRL's ComPtr::As needs __uuidof, which does not link
// with mingw; interfaces are taken with QueryInterface and the SDK's IIDs.)
template <class T>
class Com {
 public:
  Com() = default;
  Com(const Com& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Com() {
    if (p_) p_->Release();
  }
  // Takes over a reference that the caller owns.
  static Com adopt(T* p) {
    Com c;
    c.p_ = p;
    return c;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** put() {
    *this = Com();
    return &p_;
  }
  // The same object through another of its interfaces; empty when it has none.
  template <class U>
  Com<U> query(REFIID iid) const {
    Com<U> out;
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  T* p_ = nullptr;
};

template <class T>
Com<T> retain(T* p) {
  if (p) p->AddRef();
  return Com<T>::adopt(p);
}

template <class I, class M>
struct InvokeOf;
template <class I, class... A>
struct InvokeOf<I, HRESULT (STDMETHODCALLTYPE I::*)(A...)> {
  using Fn = std::function<HRESULT(A...)>;

  // An event or completion handler whose Invoke calls `fn`.
  class Handler final : public I {
   public:
    Handler(REFIID iid, Fn fn) : iid_(iid), fn_(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
      if (!out) return E_POINTER;
      if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
        *out = static_cast<I*>(this);
        AddRef();
        return S_OK;
      }
      *out = nullptr;
      return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
      const ULONG left = --refs_;
      if (left == 0) delete this;
      return left;
    }
    // Held while it runs: a handler may remove itself from its event, and with
    // that the last reference to it.
    HRESULT STDMETHODCALLTYPE Invoke(A... args) override {
      AddRef();
      const HRESULT hr = fn_(args...);
      Release();
      return hr;
    }

   private:
    IID iid_;
    Fn fn_;
    std::atomic<ULONG> refs_{1};
  };
};

template <class I>
using HandlerFn = typename InvokeOf<I, decltype(&I::Invoke)>::Fn;

// A handler object for `I` (its IID is `iid`), owning its first reference.
template <class I>
Com<I> handler(REFIID iid, HandlerFn<I> fn) {
  return Com<I>::adopt(new typename InvokeOf<I, decltype(&I::Invoke)>::Handler(iid, std::move(fn)));
}

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// Takes a string that the runtime allocated with CoTaskMemAlloc.
std::string take_string(LPWSTR s);

}  // namespace kestro::host::webview2
