// The form: a top-level window whose class name is the form's class name,
// closed by Close or by the close message.
#pragma once

#include "shell/Control.h"

#include <functional>

enum class TFormBorderStyle { bsSizeable, bsToolWindow };

/// Not thread safe: created, used and destroyed on the main thread.
class TForm : public TWinControl {
public:
  /// className names the form class, which is also its window's class.
  TForm(TComponent* owner, std::string className);

  /// Closes the form: the main form ends the application's message loop,
  /// any other form is hidden.
  void Close();
  /// Makes the form its application's main form, whose closing calls endLoop;
  /// an empty endLoop makes it an ordinary form again.
  void SetEndLoop(std::function<void()> endLoop) { EndLoop = std::move(endLoop); }

  TFormBorderStyle BorderStyle() const { return FBorderStyle; }
  void SetBorderStyle(TFormBorderStyle style) { FBorderStyle = style; }

protected:
  void CreateParams(TWindowParams& params) override;
  bool WndProc(TMessage& message) override;

private:
  TFormBorderStyle FBorderStyle = TFormBorderStyle::bsSizeable;
  std::function<void()> EndLoop;
};
