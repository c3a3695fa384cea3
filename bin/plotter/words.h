/* Reading the values of the command-line words: numbers that fill the whole value and are
 * finite, and the one line that names a refused word.  A refused word sets bBadWord, which
 * makes the whole command line invalid (usage, exit status 255, nothing done). */
#ifndef PLOTTER_WORDS_H
#define PLOTTER_WORDS_H

#include <ctime>
#include <string>
#include <vector>

#include "display.h"
#include "plotter.h"

/* Prints "helicorder: WORD=VALUE: WHY" on the standard error and sets bBadWord. */
void RefuseWord(const char *word, const std::string &value, const std::string &why);

/* The value as a decimal number when it fills the whole text and is finite; otherwise
 * false with the reason ("not a number", with a hint when a decimal comma was typed). */
bool NumberValue(const std::string &text, double *value, std::string *why);

/* A number word from lowest to highest; refused (named, bBadWord) otherwise. */
bool NumberWord(const char *word, const std::string &text, double lowest, double highest,
                double *value);
/* A number word that must be a whole number (no fraction) from lowest to highest. */
bool IntegerWord(const char *word, const std::string &text, long lowest, long highest,
                 long *value);

/* on/off words ("shade"/off and the like): false for anything else. */
bool ParseSwitch(const char *value, BOOL *out, const char *on);

/* ---- end=TIME: a past window ---- */
extern BOOL bEndTime;      /* end= given */
extern REAL64 endTime;     /* its time, seconds since 1970 UTC */
void SetEndWord(const char *value);
/* False, naming the word, when end= lies after the clock: only a past window is drawn. */
bool EndTimeIsPast(time_t now);
/* Samples later than the window's end by more than this are not kept: the clock's slack
 * for a run up to now, none for a window that end= closes. */
REAL64 SampleSlack();

/* ---- ratio=auto ---- */
extern BOOL bAutoRatio;             /* ratio=auto */
extern REAL64 autoCountsPerTrace;   /* the scale it chose, counts per trace; 0 for none */
/* A trace spacing holds this many times the ordinary noise of a line (its spread about its
 * straight line, as a standard deviation)... */
constexpr REAL64 kAutoSpacingsPerSpread = 14;
/* ...unless 96 % of its values (2 % to 98 %) would then span more than this share of the
 * spacing. */
constexpr REAL64 kAutoExtentShare = 0.8;
/* The nearest of 1, 2, 5 times a power of ten, on a logarithmic scale; 0 for no number
 * above 0. */
REAL64 RoundTo125(REAL64 x);
/* Sets ratio from the samples as they are drawn (filtered, detrended) of the window from
 * begtime to endtime; leaves it alone when there is nothing to measure. */
void ChooseAutoRatio(const std::vector<DataBlock> &store, REAL64 begtime, REAL64 endtime);
/* Set by ChooseAutoRatio: the scale came from the lines before the clock's hour alone, so
 * AutoScaleKey stands for all it was chosen from. */
extern bool autoScaleSettled;
/* Set by a run that chose the scale before drawing (kept or worked out): DrawPicture then
 * leaves ratio alone. */
extern bool autoRatioChosen;
/* A key of what ChooseAutoRatio reads while its scale comes from before the clock's hour:
 * the run's words (meanWords), the window, that hour and the blocks of the store starting
 * before it (their headers and, as the line keys take them, the check values of their
 * samples, or their first, middle and last samples where there is none). */
UINT64 AutoScaleKey(const std::vector<DataBlock> &store, REAL64 begtime, REAL64 endtime);

/* ---- eventcolor= ---- */
/* The colour of the event marks and their text: eventcolor= when given, else the first of
 * blue, magenta, orange and green that no colour of colors= (nor the clip colour, once
 * colours are on) comes close to. */
Colour EventColour();
void SetEventColourWord(const char *value);
/* False, naming the word, when eventcolor= comes close to a colour of colors=. */
bool CheckEventColour();

/* ---- check=on and eventwarn=off ---- */
extern BOOL bCheckOnly;    /* check=on: check the words, connect to nothing, write nothing */
extern BOOL bEventWarn;    /* eventwarn=off clears it: no per-line events-file messages */
void SetCheckWord(const char *value);
void SetEventWarnWord(const char *value);
/* check=on with every word good: reads the events file, if one is named, and prints what
 * is wrong with it.  Always kExitDone. */
int RunCheck();
void ResetWordSettings();

/* ---- coverage= ---- */
extern std::string coverageFile;   /* coverage=FILE: what the run's window held, empty without */
void SetCoverageWord(const char *value);
/* Seconds of [begtime, endtime) that the store's samples cover (each sample stands for the
 * interval that starts with it). */
double CoveredSeconds(const std::vector<DataBlock> &store, REAL64 begtime, REAL64 endtime);
/* Writes coverage= beside its name and renames it into place: the lines "start T", "end T"
 * and "covered S" (seconds since 1970, seconds).  False after a message on stderr. */
bool WriteCoverage(REAL64 begtime, REAL64 endtime, double covered);

#endif /* PLOTTER_WORDS_H */
