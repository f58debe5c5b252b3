// The boundary between the stand-in engine (flutter_windows.dll) and the
// application library it runs (data\app.so): the compiled UI.
//
// How an application library is run
// ---------------------------------
// When the host creates the view controller, the engine loads the library
// named by the engine's AOT library path (a relative path is taken from the
// executable's folder) and looks up the exported function
// STANDIN_APP_MAIN_SYMBOL ("StandinAppMain", type StandinAppMainFunction).
// A library that cannot be loaded or has no such function, or whose main
// returns non-zero, makes the engine fail to start: the view controller is
// not created.
//
// The engine runs the application on a thread of its own, the engine
// thread. StandinAppMain is called there once, with the host table (what
// the engine offers the application) and a callbacks table that the
// application fills in (what the engine calls). Main should set things up
// and return; after it returns, the engine calls the application only
// through the callbacks, always on the engine thread, one call at a time.
// While main runs, nothing else of the application is called, and the
// host's main thread waits for it (the view controller's creation returns
// only then): main must not wait for a reply or for the host.
//
// The host (the executable's window, channels and services) lives on the
// process's main thread. Whatever the application sends reaches the host on
// the main thread through its message loop; whatever the host sends or
// answers reaches the application on the engine thread. The application
// never touches the view window: it draws off-screen (for example with GDI
// into a memory DC of its own) and presents finished frames of BGRA pixels,
// which the view copies and paints on the main thread.
//
// Channel messages are raw bytes: the application encodes and decodes the
// standard message format itself, exactly as the host's channels do.
//
// The first frame: once main has returned, the engine reports the view's
// first frame to the host (which shows its window then). The frame shown is
// the one presented during main or, when none was, the view's plain
// background; so present the first frame before main returns.
//
// Stopping: when the engine ends (the host destroys the view controller),
// every reply the application still waits for is delivered as abandoned,
// then the stop callback runs as the very last call on the engine thread.
// Tasks not yet run are discarded without a call. After stop returns, the
// host table must not be used again and the library may be unloaded.
//
// Compatibility: tables begin with struct_size. The engine fills in
// StandinAppHost completely and sets struct_size to the size it knows;
// an application reads a field only if STANDIN_APP_HAS_FIELD says it is
// there. The engine zeroes StandinAppCallbacks and sets its struct_size to
// the size it knows; the application writes only the fields within it.
// Later versions only add fields at the end and new values of the enums.
#ifndef FERNHOLLOW_STANDIN_STANDIN_APP_H_
#define FERNHOLLOW_STANDIN_STANDIN_APP_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define STANDIN_APP_EXPORT __declspec(dllexport)
#else
#define STANDIN_APP_EXPORT __attribute__((visibility("default")))
#endif

// The version of this boundary; the host table carries the engine's.
#define STANDIN_APP_ABI_VERSION 1

// Name of the function the application library exports.
#define STANDIN_APP_MAIN_SYMBOL "StandinAppMain"

// Whether a table of the given struct_size holds the field.
#define STANDIN_APP_HAS_FIELD(table_pointer, type, field) \
  ((table_pointer)->struct_size >= offsetof(type, field) + sizeof(((type*)0)->field))

#if defined(__cplusplus)
extern "C" {
#endif

// The engine as the application sees it; passed back to every host function.
typedef struct StandinAppEngine* StandinAppEngineRef;

// ---------------------------------------------------------------------------
// Values the engine hands to the application. Pointers inside them stay
// valid only during the call that receives them; copy what you keep.

// Size and resolution of the view. Sizes in physical pixels; dpi 96 is a
// scale of 1.0.
typedef struct {
  size_t struct_size;
  int32_t width;
  int32_t height;
  uint32_t dpi;
} StandinAppViewMetrics;

// A message the host sent on a channel. reply_id is non-zero when the host
// waits for an answer: give it exactly once with respond_to_host (an empty
// answer means "not handled"). Zero: no answer is expected.
typedef struct {
  size_t struct_size;
  const char* channel;     // NUL-terminated UTF-8
  const uint8_t* message;  // null when message_size is 0 (end of an event stream)
  size_t message_size;
  uint64_t reply_id;
} StandinAppHostMessage;

// Keyboard modifiers held during an input event (bit set).
enum {
  kStandinAppModifierShift = 1 << 0,
  kStandinAppModifierControl = 1 << 1,
  kStandinAppModifierAlt = 1 << 2,
  kStandinAppModifierMeta = 1 << 3,  // the Windows key
};

// Mouse buttons (bit set in StandinAppPointerEvent.buttons).
enum {
  kStandinAppButtonLeft = 1 << 0,
  kStandinAppButtonRight = 1 << 1,
  kStandinAppButtonMiddle = 1 << 2,
};

typedef enum {
  kStandinAppPointerMove = 0,   // also while dragging with buttons held
  kStandinAppPointerDown = 1,   // button: the one pressed
  kStandinAppPointerUp = 2,     // button: the one released
  kStandinAppPointerWheel = 3,  // wheel_delta_x / _y
  kStandinAppPointerLeave = 4,  // the mouse left the view
} StandinAppPointerKind;

// A mouse event in the view. The view captures the mouse while a button is
// held, so a drag reports positions outside the view too (possibly
// negative). Positions in physical pixels from the view's top-left corner.
typedef struct {
  size_t struct_size;
  int32_t kind;  // StandinAppPointerKind
  double x;
  double y;
  uint32_t button;   // down and up: one kStandinAppButton value; otherwise 0
  uint32_t buttons;  // buttons held after the event
  // Wheel: notches as the system reports them, 120 per notch (WHEEL_DELTA);
  // positive y is away from the user, positive x to the right.
  double wheel_delta_x;
  double wheel_delta_y;
  uint32_t modifiers;    // kStandinAppModifier bits
  uint32_t click_count;  // down: 1, or 2 for a double click
} StandinAppPointerEvent;

typedef enum {
  kStandinAppKeyDown = 0,
  kStandinAppKeyUp = 1,
} StandinAppKeyKind;

// A key went down or up in the view (which has the keyboard focus). Text
// typed arrives separately as characters.
typedef struct {
  size_t struct_size;
  int32_t kind;          // StandinAppKeyKind
  uint32_t virtual_key;  // Windows virtual-key code (VK_RETURN, 'A', ...)
  uint32_t scan_code;
  bool extended;       // an extended key (right Ctrl, arrows off the keypad, ...)
  bool repeat;         // down: the key was already down (auto-repeat)
  uint32_t modifiers;  // kStandinAppModifier bits, after the event
} StandinAppKeyEvent;

// A frame the application presents: width x height pixels, 4 bytes each in
// the order blue, green, red, unused; rows top first, stride bytes apart
// (stride >= 4 * width). The engine copies the pixels before present
// returns. The view shows the frame at its top-left corner; where the frame
// does not cover the view, the view shows its plain background.
typedef struct {
  size_t struct_size;
  int32_t width;
  int32_t height;
  int32_t stride;
  const uint8_t* pixels;
} StandinAppFrame;

// Status of a reply to a message the application sent.
typedef enum {
  kStandinAppReplyAnswered = 0,   // the host answered; empty bytes: nobody handles the channel
  kStandinAppReplyAbandoned = 1,  // the engine stopped before the host answered
} StandinAppReplyStatus;

// Runs on the engine thread, exactly once per message sent with one.
typedef void (*StandinAppReplyCallback)(int32_t status, const uint8_t* reply, size_t reply_size,
                                        void* user_data);
typedef void (*StandinAppTaskFunction)(void* user_data);

// ---------------------------------------------------------------------------
// What the engine offers the application. Filled in by the engine; valid
// from main until stop returns. Unless said otherwise a function may be
// called from any thread of the application (the engine thread or one of
// the application's own); a call never waits for the main thread.
typedef struct {
  size_t struct_size;
  uint32_t abi_version;  // STANDIN_APP_ABI_VERSION of the engine
  StandinAppEngineRef engine;

  // How the engine was started, UTF-8, NUL-terminated (never null). Paths
  // as the host gave them; aot_library_path is the library actually loaded
  // (made absolute).
  const char* assets_path;
  const char* icu_data_path;
  const char* aot_library_path;
  const char* entrypoint;  // "" for the default entrypoint
  int32_t argument_count;
  const char* const* arguments;  // the host's entrypoint arguments, in order

  // Sends a message on a channel to the host, as the UI does. The host's
  // handler for the channel gets it on the main thread. When reply is not
  // null it runs on the engine thread once: with the host's answer (empty
  // when no handler listens on the channel), or abandoned when the engine
  // stops first. False (and no reply call) when the engine has stopped or
  // the arguments are invalid.
  bool (*send)(StandinAppEngineRef engine, const char* channel, const uint8_t* message,
               size_t message_size, StandinAppReplyCallback reply, void* user_data);

  // Answers a host message (StandinAppHostMessage.reply_id). The host's
  // reply callback runs on the main thread. False for an unknown or already
  // answered id, or once the engine has stopped.
  bool (*respond_to_host)(StandinAppEngineRef engine, uint64_t reply_id, const uint8_t* reply,
                          size_t reply_size);

  // Runs task(user_data) on the engine thread after at least delay_ms
  // milliseconds (0: after what is already queued). Tasks with the same due
  // time run in the order posted. False once the engine has stopped.
  bool (*post_task)(StandinAppEngineRef engine, uint32_t delay_ms, StandinAppTaskFunction task,
                    void* user_data);

  // Presents a frame in the view. The main thread paints it soon after; a
  // host waiting for the next frame hears of it then. False for an invalid
  // frame or once the engine has stopped.
  bool (*present)(StandinAppEngineRef engine, const StandinAppFrame* frame);

  // The view's current size and resolution (the same values the
  // view_metrics_changed callback reports).
  void (*get_view_metrics)(StandinAppEngineRef engine, StandinAppViewMetrics* metrics);

  // Asks the application's top-level window to close, as a user closing it
  // would: posts WM_CLOSE to the view's root window. The host then tears
  // down and stops the engine. False when there is no window to ask.
  bool (*request_close)(StandinAppEngineRef engine);
} StandinAppHost;

// ---------------------------------------------------------------------------
// What the engine calls, on the engine thread. Any callback may stay null.
typedef struct {
  size_t struct_size;  // set by the engine
  void* user_data;     // passed to every callback

  // A message from the host. When null, the host's messages are kept for
  // the engine's test interface instead (standin_ui.h).
  void (*host_message)(void* user_data, const StandinAppHostMessage* message);

  // The view was resized or moved to a monitor of another resolution.
  void (*view_metrics_changed)(void* user_data, const StandinAppViewMetrics* metrics);

  // Input in the view.
  void (*pointer)(void* user_data, const StandinAppPointerEvent* event);
  void (*key)(void* user_data, const StandinAppKeyEvent* event);
  // A typed character, as a Unicode code point (surrogate pairs joined).
  void (*character)(void* user_data, uint32_t code_point);
  // The view gained (true) or lost (false) the keyboard focus.
  void (*focus)(void* user_data, bool focused);

  // The host asked for a new frame (the window was shown, restored, ...):
  // present one.
  void (*redraw)(void* user_data);
  // The system's fonts changed and the engine re-read them: fonts created
  // earlier may be stale.
  void (*fonts_changed)(void* user_data);

  // The engine stops; the last call. Free what the application holds.
  void (*stop)(void* user_data);
} StandinAppCallbacks;

// Exported by the application library as STANDIN_APP_MAIN_SYMBOL. Called
// once on the engine thread. Returns 0 when the application runs; any other
// value makes the engine fail to start: replies still pending are delivered
// as abandoned, and stop is not called.
typedef int32_t (*StandinAppMainFunction)(const StandinAppHost* host,
                                          StandinAppCallbacks* callbacks);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // FERNHOLLOW_STANDIN_STANDIN_APP_H_
