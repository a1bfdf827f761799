/*
 * Kvorane tests - what each token of the score scanner carries in yylval,
 * for the tests that print the tokens they read.
 */
#ifndef KVOR_TOKEN_VALUE_H
#define KVOR_TOKEN_VALUE_H

#include "grammar.tab.h"

enum token_value { TOKEN_PLAIN,
                   TOKEN_INT,
                   TOKEN_REAL,
                   TOKEN_TEXT };

/* The kind of value token t carries (a BLOCK's text is the reader's to
   free; the other texts stay the scanner's). */
inline token_value token_value_of(int t)
{
    switch (t) {
    case P_INTEGER:
    case S_INTEGER:
    case NOTE_P:
    case XC_ABSNOTE:
        return TOKEN_INT;
    case P_REAL:
    case S_REAL:
    case XC_MSECS:
        return TOKEN_REAL;
    case NEW_MARK:
    case GOTO_MARK:
    case ASSERT_MARK:
    case BLOCK:
    case BLK_ASSIGN:
    case BLK_INSERT:
    case FILE_INSERT:
    case ALTSTR:
    case LIBPATH_ADD:
    case XC_STR:
        return TOKEN_TEXT;
    default:
        return TOKEN_PLAIN;
    }
}

#endif /* KVOR_TOKEN_VALUE_H */
