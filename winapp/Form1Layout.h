/* The stored form of TForm1: control identifiers and geometry in pixels at 96 DPI. Read by the
   dialog resource (Main.rc) and by the window, which places itself and its controls at exactly
   these pixels. Plain #defines only: the resource compiler reads this file too. */
#ifndef KCW_FORM1_LAYOUT_H
#define KCW_FORM1_LAYOUT_H

#define IDD_FORM1 100
#define IDC_BUTTON1 101
#define IDC_COMBOBOX1 102
#define IDC_PROGRESSBAR1 103
#define IDC_LABEL1 104
#define IDC_STATUSLINE 105
#define IDC_ONLYTHEFILE 106

#define FORM1_LEFT 293
#define FORM1_TOP 119
#define FORM1_CLIENT_WIDTH 400
#define FORM1_CLIENT_HEIGHT 160

#define BUTTON1_LEFT 136
#define BUTTON1_TOP 8
#define BUTTON1_WIDTH 75
#define BUTTON1_HEIGHT 25

#define COMBOBOX1_LEFT 8
#define COMBOBOX1_TOP 8
#define COMBOBOX1_WIDTH 113
#define COMBOBOX1_HEIGHT 21
#define COMBOBOX1_VISIBLE_ITEMS 8

#define PROGRESSBAR1_LEFT 8
#define PROGRESSBAR1_TOP 48
#define PROGRESSBAR1_WIDTH 233
#define PROGRESSBAR1_HEIGHT 17

#define LABEL1_LEFT 8
#define LABEL1_TOP 80
#define LABEL1_WIDTH 214
#define LABEL1_HEIGHT 16

/* Two lines of the form's font: the status line wraps between words. */
#define STATUSLINE_LEFT 8
#define STATUSLINE_TOP 100
#define STATUSLINE_WIDTH 384
#define STATUSLINE_HEIGHT 30

#define ONLYTHEFILE_LEFT 8
#define ONLYTHEFILE_TOP 134
#define ONLYTHEFILE_WIDTH 384
#define ONLYTHEFILE_HEIGHT 20

/* Pixels in dialog units for the dialog font at 96 DPI (base units 6 x 13): the resource's own
   layout, which the window then corrects to the exact pixels above. */
#define DLU_X(px) ((px)*4 / 6)
#define DLU_Y(py) ((py)*8 / 13)

#endif
