// A desktop notification: the freedesktop.org notification service on the session bus, which
// every Linux desktop (GNOME Shell, KDE Plasma, Xfce's notifyd, dunst...) serves. Sent without
// waiting for the service's answer; without a session bus or such a service nothing happens.
#pragma once

#include <optional>
#include <string>

#include "transfer/job_runner.h"

namespace morva {

// Sends ASummary and ABody (plain text) as a notification of the program; false when no
// session bus took it.
bool NotifyDesktop(const std::string& ASummary, const std::string& ABody);

// What a notification tells of a single upload's end (the window's "Enviar Arquivo"); none
// when it was stopped.
std::optional<std::string> UploadEndNoticeText(const TUploadResult& AResult);

// What a notification tells of a job's end: how it ended, in a line or two; none when there
// is nothing to tell (it was stopped, or no session could be had).
std::optional<std::string> JobEndNoticeText(const TJobResult& AResult);

}  // namespace morva
