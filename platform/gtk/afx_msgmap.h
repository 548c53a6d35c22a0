// Message maps: each class that handles messages lists them between
// BEGIN_MESSAGE_MAP and END_MESSAGE_MAP; the entries form a static table per
// class, chained to the base class's table, that CWnd::OnWndMsg searches from
// the most derived class down. Each entry holds a small function that
// unpacks the message's parameters and calls the handler with the signature
// the window code declares.
//
// Thread: the tables are immutable static data; dispatch happens on the
// user-interface thread.
#pragma once

#include "platform/linux/win_user.h"

#define afx_msg

class CCmdTarget;
class CWnd;
class CDC;

// Calls one handler and stores its result (left at 0 for handlers without
// one); `message` is the message as sent (a WM_CTLCOLOR* kind for the
// control-colour entry).
using AfxHandlerThunk = void (*)(CCmdTarget* target, UINT message, WPARAM wParam, LPARAM lParam,
                                 LRESULT* result);

struct AFX_MSGMAP_ENTRY {
  UINT nMessage;  // 0 ends the table
  UINT nCode;     // WM_COMMAND: the notification code
  UINT nID;       // WM_COMMAND: first control or command id
  UINT nLastID;   // WM_COMMAND: last id of the range
  AfxHandlerThunk thunk;
};

struct AFX_MSGMAP {
  const AFX_MSGMAP* (*pfnGetBaseMap)();  // null for the root
  const AFX_MSGMAP_ENTRY* lpEntries;
};

class CCmdTarget {
 public:
  CCmdTarget() = default;
  CCmdTarget(const CCmdTarget&) = delete;
  CCmdTarget& operator=(const CCmdTarget&) = delete;
  virtual ~CCmdTarget() = default;

  virtual const AFX_MSGMAP* GetMessageMap() const;

 protected:
  static const AFX_MSGMAP* GetThisMessageMap();
};

// Parameter helpers the entries use.
class AfxTempDC;
UINT AfxCtlColorKind(UINT message);

#define DECLARE_MESSAGE_MAP()                   \
 protected:                                     \
  static const AFX_MSGMAP* GetThisMessageMap(); \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)        \
  const AFX_MSGMAP* theClass::GetMessageMap() const { \
    return GetThisMessageMap();                       \
  }                                                   \
  const AFX_MSGMAP* theClass::GetThisMessageMap() {   \
    using ThisClass [[maybe_unused]] = theClass;      \
    using TheBaseClass = baseClass;                   \
    static const AFX_MSGMAP_ENTRY _messageEntries[] = {
#define END_MESSAGE_MAP()                                                                       \
  AFX_MSGMAP_ENTRY {                                                                            \
    0, 0, 0, 0, nullptr                                                                         \
  }                                                                                             \
  }                                                                                             \
  ;                                                                                             \
  static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
  return &messageMap;                                                                           \
  }

// Handlers take the parameters Windows gives them; the lambdas run inside the
// class's own member function, so protected handlers are reachable. Each
// stores the handler's result; none changes the flow of its caller.
#define AFX_ENTRY(message, code, id, ...)                                                         \
  AFX_MSGMAP_ENTRY{                                                                               \
      (message), (code), static_cast<UINT>(id), static_cast<UINT>(id),                            \
      [](CCmdTarget* afxTarget, [[maybe_unused]] UINT afxMessage, [[maybe_unused]] WPARAM wParam, \
         [[maybe_unused]] LPARAM lParam, [[maybe_unused]] LRESULT* afxResult) {                   \
        ThisClass* self = static_cast<ThisClass*>(afxTarget);                                     \
        __VA_ARGS__;                                                                              \
      }},

#define ON_WM_PAINT() AFX_ENTRY(WM_PAINT, 0, 0, self->OnPaint())
#define ON_WM_CLOSE() AFX_ENTRY(WM_CLOSE, 0, 0, self->OnClose())
#define ON_WM_DESTROY() AFX_ENTRY(WM_DESTROY, 0, 0, self->OnDestroy())
#define ON_WM_ENDSESSION() \
  AFX_ENTRY(WM_ENDSESSION, 0, 0, self->OnEndSession(static_cast<BOOL>(wParam)))
#define ON_WM_QUERYDRAGICON() \
  AFX_ENTRY(WM_QUERYDRAGICON, 0, 0, *afxResult = reinterpret_cast<LRESULT>(self->OnQueryDragIcon()))
#define ON_WM_SYSCOMMAND() \
  AFX_ENTRY(WM_SYSCOMMAND, 0, 0, self->OnSysCommand(static_cast<UINT>(wParam), lParam))
#define ON_WM_TIMER() AFX_ENTRY(WM_TIMER, 0, 0, self->OnTimer(static_cast<UINT_PTR>(wParam)))
#define ON_WM_ERASEBKGND()                                                       \
  AFX_ENTRY(WM_ERASEBKGND, 0, 0, AfxTempDC afxDc(reinterpret_cast<HDC>(wParam)); \
            *afxResult = self->OnEraseBkgnd(afxDc.get()))
#define ON_WM_CTLCOLOR()                                                                        \
  AFX_ENTRY(WM_CTLCOLOR, 0, 0, AfxTempDC afxDc(reinterpret_cast<HDC>(wParam));                  \
            *afxResult = reinterpret_cast<LRESULT>(                                             \
                self->OnCtlColor(afxDc.get(), CWnd::FromHandle(reinterpret_cast<HWND>(lParam)), \
                                 AfxCtlColorKind(afxMessage))))
#define ON_MESSAGE(message, memberFxn) \
  AFX_ENTRY(message, 0, 0, *afxResult = (self->*(memberFxn))(wParam, lParam))
// `messageVariable` holds a number from RegisterWindowMessageW, set before
// the class first handles a message.
#define ON_REGISTERED_MESSAGE(messageVariable, memberFxn) ON_MESSAGE(messageVariable, memberFxn)
#define ON_COMMAND(id, memberFxn) AFX_ENTRY(WM_COMMAND, 0, id, (self->*(memberFxn))())
#define ON_CONTROL(code, id, memberFxn) AFX_ENTRY(WM_COMMAND, code, id, (self->*(memberFxn))())
#define ON_BN_CLICKED(id, memberFxn) ON_CONTROL(BN_CLICKED, id, memberFxn)
#define ON_CBN_SELCHANGE(id, memberFxn) ON_CONTROL(CBN_SELCHANGE, id, memberFxn)
