%{
/* placeholder until the score grammar lands */
int yylex(void);
void yyerror(const char *s);
%}
%%
script: ;
%%
void yyerror(const char *) {}
