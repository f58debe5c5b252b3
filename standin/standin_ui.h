// The stand-in embedding library's own side: what the UI does to the host
// (send messages, answer the host's messages, draw frames, stop the engine),
// and what the library records about the calls it received, so that tests
// and the scripted UI can drive and observe the host. Plain C, exported from
// flutter_windows.dll beside the FlutterDesktop functions.
//
// Unless said otherwise these functions belong to the main thread, like the
// engine's callbacks. The functions on a FlutterStandinUiCallRef may be
// used from any thread.
#ifndef FERNHOLLOW_STANDIN_STANDIN_UI_H_
#define FERNHOLLOW_STANDIN_STANDIN_UI_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "messaging/flutter_desktop.h"

#if defined(__cplusplus)
extern "C" {
#endif

// A small application library built for tests (beside the test binaries),
// for the AOT library path of engines that tests run. Its entrypoint picks
// what it does: "" nothing (the host's messages stay in this interface's
// queue), "fail" its main fails, "probe" it reports what reaches it (see
// standin/test_app/standin_test_app.cc).
#define FLUTTER_STANDIN_TEST_APP "standin_test_app.so"

// Receives bytes that stay owned by the library; (null, 0) for an empty
// message or response.
typedef void (*FlutterStandinByteSink)(const uint8_t* bytes, size_t size, void* user_data);

// ---------------------------------------------------------------------------
// Process-wide records and switches.

// What the last FlutterDesktopEngineCreate was given, copied. Valid until the
// next engine creation or FlutterStandinReset.
typedef struct {
  const FlutterDesktopPathChar* assets_path;  // null when null was passed
  const FlutterDesktopPathChar* icu_data_path;
  const FlutterDesktopPathChar* aot_library_path;
  const char* entrypoint;  // null when null was passed
  int32_t entrypoint_argc;
  bool entrypoint_argv_was_null;
  const char* const* entrypoint_argv;  // entrypoint_argc copies
  int32_t option_1;
  int32_t option_2;
} FlutterStandinEngineRecord;

typedef struct {
  int32_t engine_create_calls;
  int32_t engine_destroy_calls;     // FlutterDesktopEngineDestroy, whatever its outcome
  int32_t engine_destroy_refusals;  // ... of an engine a view controller owns
  int32_t engines_ended;            // by any road
  int32_t view_controller_create_calls;
  int32_t view_controller_destroy_calls;
  int32_t font_reloads;
  int32_t output_stream_resyncs;
  int32_t live_messengers;     // messenger handles not yet freed
  int32_t rejected_responses;  // response handles unknown or already used
  int32_t dropped_responses;   // responses sent after the engine had gone
  int32_t app_start_failures;  // application libraries that did not start
} FlutterStandinCounters;

// Null when no engine creation happened since the last reset.
FLUTTER_DESKTOP_EXPORT const FlutterStandinEngineRecord* FlutterStandinLastEngineProperties(void);
FLUTTER_DESKTOP_EXPORT void FlutterStandinGetCounters(FlutterStandinCounters* counters);
// Zeroes the counters (live_messengers excepted), clears the failure
// switches, the last engine record and the plugin registration log.
FLUTTER_DESKTOP_EXPORT void FlutterStandinReset(void);

// While set, FlutterDesktopEngineCreate returns null.
FLUTTER_DESKTOP_EXPORT void FlutterStandinFailEngineCreation(bool fail);
// While set, FlutterDesktopViewControllerCreate ends the engine it was given
// and returns null.
FLUTTER_DESKTOP_EXPORT void FlutterStandinFailViewControllerCreation(bool fail);

// Called by the plugin libraries when the host registers them.
FLUTTER_DESKTOP_EXPORT void FlutterStandinRecordPluginRegistration(
    const char* plugin_library, FlutterDesktopPluginRegistrarRef registrar);
FLUTTER_DESKTOP_EXPORT size_t FlutterStandinPluginRegistrationCount(void);
// The library name and registrar of the index-th registration, in call order.
FLUTTER_DESKTOP_EXPORT const char* FlutterStandinPluginRegistrationLibrary(size_t index);
FLUTTER_DESKTOP_EXPORT FlutterDesktopPluginRegistrarRef
FlutterStandinPluginRegistrationRegistrar(size_t index);

// The plugin name a registrar was made for, and its engine.
FLUTTER_DESKTOP_EXPORT const char* FlutterStandinRegistrarPluginName(
    FlutterDesktopPluginRegistrarRef registrar);
FLUTTER_DESKTOP_EXPORT FlutterDesktopEngineRef
FlutterStandinRegistrarEngine(FlutterDesktopPluginRegistrarRef registrar);
// The names FlutterDesktopEngineGetPluginRegistrar was asked for, in order.
FLUTTER_DESKTOP_EXPORT size_t FlutterStandinRegistrarRequestCount(FlutterDesktopEngineRef engine);
FLUTTER_DESKTOP_EXPORT const char* FlutterStandinRegistrarRequest(FlutterDesktopEngineRef engine,
                                                                  size_t index);

// References currently held on a messenger handle (the engine's own included).
FLUTTER_DESKTOP_EXPORT int32_t
FlutterStandinMessengerReferenceCount(FlutterDesktopMessengerRef messenger);

// ---------------------------------------------------------------------------
// The engine as the UI sees it.

// Whether a view controller runs the engine and it has not been shut down.
FLUTTER_DESKTOP_EXPORT bool FlutterStandinEngineIsRunning(FlutterDesktopEngineRef engine);
// The engine a view controller runs (also after creation handed it over).
FLUTTER_DESKTOP_EXPORT FlutterDesktopEngineRef
FlutterStandinViewControllerEngine(FlutterDesktopViewControllerRef controller);
// Size the view controller was created with.
FLUTTER_DESKTOP_EXPORT void FlutterStandinViewControllerSize(
    FlutterDesktopViewControllerRef controller, int* width, int* height);

// Stops the engine as if the UI had ended: the messenger becomes unavailable,
// responses not yet given are abandoned, host messages waiting for a reply
// get an empty one, and no callback runs any more. The handles stay valid
// until their owner destroys them.
FLUTTER_DESKTOP_EXPORT void FlutterStandinUiShutdownEngine(FlutterDesktopEngineRef engine);

// Runs the engine's work for the main thread (what it delivers to the
// host) on the calling thread, as the view's message loop does on Windows:
// waits up to timeout_ms for the first task, then runs every task due. The
// number of tasks run.
FLUTTER_DESKTOP_EXPORT int32_t FlutterStandinUiRunMainThreadTasks(FlutterDesktopEngineRef engine,
                                                                  uint32_t timeout_ms);

// The view: paints received (WM_PAINT on Windows), the colour it shows at
// (x, y) as 0x00RRGGBB (0xFFFFFFFF outside the view), and the font families
// found by the last font reload.
FLUTTER_DESKTOP_EXPORT int32_t FlutterStandinViewPaints(FlutterDesktopEngineRef engine);
FLUTTER_DESKTOP_EXPORT uint32_t FlutterStandinViewShownPixel(FlutterDesktopEngineRef engine,
                                                             int32_t x, int32_t y);
FLUTTER_DESKTOP_EXPORT int32_t FlutterStandinFontFamilies(FlutterDesktopEngineRef engine);

// Draws a frame when the engine runs; the next-frame callback, if one is
// set, runs once, on the calling thread, after the frame. False when the
// engine does not run.
FLUTTER_DESKTOP_EXPORT bool FlutterStandinUiDrawFrame(FlutterDesktopEngineRef engine);
FLUTTER_DESKTOP_EXPORT int32_t FlutterStandinFramesDrawn(FlutterDesktopEngineRef engine);
FLUTTER_DESKTOP_EXPORT int32_t FlutterStandinRedrawRequests(FlutterDesktopEngineRef engine);

// Makes the view controller consume a top-level window message with the
// given result; other messages are left alone.
FLUTTER_DESKTOP_EXPORT void FlutterStandinUiClaimWindowMessage(FlutterDesktopEngineRef engine,
                                                               UINT message, LRESULT result);
FLUTTER_DESKTOP_EXPORT int32_t FlutterStandinWindowMessagesOffered(FlutterDesktopEngineRef engine);

// One message the UI sent to the host, and the response it got.
typedef struct FlutterStandinUiCall* FlutterStandinUiCallRef;

// Sends a message on a channel as the UI would. The host's callback for the
// channel runs on the calling thread before this returns; a channel without
// a callback answers with an empty response at once. Null when the engine
// does not run. Release the call with FlutterStandinUiCallRelease.
FLUTTER_DESKTOP_EXPORT FlutterStandinUiCallRef FlutterStandinUiSend(FlutterDesktopEngineRef engine,
                                                                    const char* channel,
                                                                    const uint8_t* message,
                                                                    size_t message_size);
FLUTTER_DESKTOP_EXPORT void FlutterStandinUiCallRelease(FlutterStandinUiCallRef call);
// Whether a host callback received the message.
FLUTTER_DESKTOP_EXPORT bool FlutterStandinUiCallDelivered(FlutterStandinUiCallRef call);
// Whether a response arrived; if so, passes its bytes to the sink (when not
// null). An empty response counts as a response.
FLUTTER_DESKTOP_EXPORT bool FlutterStandinUiCallResponse(FlutterStandinUiCallRef call,
                                                         FlutterStandinByteSink sink,
                                                         void* user_data);
// Whether the engine stopped before the response came.
FLUTTER_DESKTOP_EXPORT bool FlutterStandinUiCallAbandoned(FlutterStandinUiCallRef call);
// Blocks until the response arrives or the engine stops; true for a response.
FLUTTER_DESKTOP_EXPORT bool FlutterStandinUiCallWait(FlutterStandinUiCallRef call);
// Position of the response in the engine's sequence of events (host
// messages and responses share one counter); 0 without a response.
FLUTTER_DESKTOP_EXPORT uint64_t FlutterStandinUiCallSequence(FlutterStandinUiCallRef call);

// Messages the host sent (FlutterDesktopMessengerSend and ...SendWithReply)
// wait in one queue per engine. A null channel means any channel.
FLUTTER_DESKTOP_EXPORT size_t FlutterStandinUiHostMessageCount(FlutterDesktopEngineRef engine,
                                                               const char* channel);
// Takes the oldest waiting message (on the channel); false when none waits.
// The sink gets (null, 0) for an empty message, the end of an event stream.
// *reply_id (when not null) is the id to answer with, 0 when the host asked
// for no reply; *sequence (when not null) its position in the sequence.
FLUTTER_DESKTOP_EXPORT bool FlutterStandinUiTakeHostMessage(FlutterDesktopEngineRef engine,
                                                            const char* channel,
                                                            FlutterStandinByteSink sink,
                                                            void* user_data, uint64_t* reply_id,
                                                            uint64_t* sequence);
// Answers a host message that asked for a reply; the host's reply callback
// runs on the calling thread. False for an unknown or already answered id.
FLUTTER_DESKTOP_EXPORT bool FlutterStandinUiReplyToHost(FlutterDesktopEngineRef engine,
                                                        uint64_t reply_id, const uint8_t* reply,
                                                        size_t reply_size);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // FERNHOLLOW_STANDIN_STANDIN_UI_H_
