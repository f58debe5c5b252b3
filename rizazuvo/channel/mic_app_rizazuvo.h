// The native end of "fernhollow/windows_mic_app_rizazuvo": lists capturable
// apps, runs the preflight, and starts, pauses, resumes, meters and stops
// the one recording it owns.
#pragma once

#include <memory>

#include "messaging/binary_messenger.h"
#include "messaging/method_call.h"
#include "messaging/method_channel.h"
#include "messaging/method_result.h"
#include "rizazuvo/capture/capture_platform.h"
#include "rizazuvo/capture/capture_session.h"
#include "rizazuvo/output/recorder_journals.h"
#include "rizazuvo/sources/source_listing.h"

class SystemProbe;

inline constexpr char kRizazuvoChannelName[] = "fernhollow/windows_mic_app_rizazuvo";

class MicAppRizazuvo {
 public:
  // Creates the channel on `messenger` and installs the handler. The
  // messenger and the platform objects must outlive this object.
  // With a journal folder, every recording keeps a journal there, and what
  // earlier runs left in it is recovered in the background from now on.
  MicAppRizazuvo(flutter::BinaryMessenger* messenger, SourcePlatforms sources, SystemProbe& probe,
                 CapturePlatform& capture, CaptureTimeouts timeouts = {},
                 RecorderJournalSettings journal = {});
  // Stops a running recording (waiting for its file) before the channel goes.
  ~MicAppRizazuvo();

  MicAppRizazuvo(const MicAppRizazuvo&) = delete;
  MicAppRizazuvo& operator=(const MicAppRizazuvo&) = delete;

  // Null without a journal folder.
  RecorderJournals* journals_for_testing() const { return journals_.get(); }

  // Replies exactly once, before returning.
  void HandleMethodCall(const flutter::MethodCall& call,
                        std::unique_ptr<flutter::MethodResult> result);

 private:
  AppAudioSourceLister sources_;
  SystemProbe& probe_;
  CapturePlatform& capture_;
  const CaptureTimeouts timeouts_;
  // Outlives the sessions, which hand it the journals they leave behind.
  std::unique_ptr<RecorderJournals> journals_;
  // Declared in this order so the session goes before the channel.
  std::unique_ptr<flutter::MethodChannel> channel;
  std::unique_ptr<CaptureSession> session;
};
