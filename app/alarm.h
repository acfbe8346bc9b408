// The "Alarm" box, in its two forms.
#pragma once

#include <string>

// With the application's topmost windows normalised around it.
void ShowAlarm(const std::string& text);
// Without the topmost handling, as start-up shows it.
void ShowStartupAlarm(const std::string& text);
