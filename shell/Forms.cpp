// The form: window parameters by border style and closing.
#include "shell/Forms.h"

TForm::TForm(TComponent* owner, std::string className) : TWinControl(owner, std::move(className)) {}

// The main form only ends the loop and stays visible; any other form is hidden, never destroyed,
// so it can be shown again.
void TForm::Close() {
  if (EndLoop)
    EndLoop();
  else
    SetVisible(false);
}

void TForm::CreateParams(TWindowParams& params) {
  TWinControl::CreateParams(params);
  // Each form gets a caption and system menu; a tool window takes the extended tool-window style
  // instead of the minimize and maximize boxes.
  params.Style |= kWsCaption | kWsSysMenu;
  if (FBorderStyle == TFormBorderStyle::bsToolWindow)
    params.ExStyle |= kWsExToolWindow;
  else
    params.Style |= kWsMinimizeBox | kWsMaximizeBox;
}

bool TForm::WndProc(TMessage& message) {
  // Claiming the close message keeps it from the default handling, so every close goes through
  // Close.
  if (message.Msg == kWmClose) {
    Close();
    return true;
  }
  return TWinControl::WndProc(message);
}
