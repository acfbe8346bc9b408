/*
 * Shows the "Alarm" box with one OK button, either with the topmost windows normalised around it
 * or plain.
 */
#include "app/alarm.h"

#include "framework/application.h"

void ShowAlarm(const std::string& text) {
  vcl::Application->NormalizeTopMosts();
  vcl::Application->MessageBox(text, "Alarm", vcl::MB_OK);
  vcl::Application->RestoreTopMosts();
}

void ShowStartupAlarm(const std::string& text) {
  vcl::Application->MessageBox(text, "Alarm", vcl::MB_OK);
}
