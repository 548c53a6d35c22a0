// CString as the window code uses it: a wide string with printf-style
// formatting and resource loading.
//
// Thread: a value type; any thread. Allocates.
#pragma once

#include <string>
#include <string_view>

#include "platform/linux/win_user.h"

class CStringW {
 public:
  CStringW() = default;
  CStringW(const wchar_t* text) : text_(text != nullptr ? text : L"") {}  // NOLINT: as MFC
  CStringW(std::wstring text) : text_(std::move(text)) {}                 // NOLINT: as MFC
  CStringW(const wchar_t* text, int length) : text_(text, static_cast<std::size_t>(length)) {}

  operator const wchar_t*() const { return text_.c_str(); }  // NOLINT: as MFC
  const wchar_t* GetString() const { return text_.c_str(); }
  int GetLength() const { return static_cast<int>(text_.size()); }
  bool IsEmpty() const { return text_.empty(); }
  void Empty() { text_.clear(); }
  wchar_t GetAt(int index) const { return text_[static_cast<std::size_t>(index)]; }

  // printf conventions with wide format strings; %s takes a wide string.
  void Format(const wchar_t* format, ...);
  // String resource `id`; FALSE (and unchanged) when there is none.
  BOOL LoadString(UINT id);

  CStringW& operator=(const wchar_t* text) {
    text_ = text != nullptr ? text : L"";
    return *this;
  }
  CStringW& operator+=(std::wstring_view more) {
    text_ += more;
    return *this;
  }
  friend CStringW operator+(const CStringW& a, std::wstring_view b) {
    return CStringW(a.text_ + std::wstring(b));
  }
  friend bool operator==(const CStringW& a, const CStringW& b) { return a.text_ == b.text_; }
  friend bool operator==(const CStringW& a, const wchar_t* b) {
    return a.text_ == (b != nullptr ? b : L"");
  }

  const std::wstring& str() const { return text_; }

 private:
  std::wstring text_;
};

using CString = CStringW;
