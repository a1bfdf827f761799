" Kvorane scores
autocmd BufRead,BufNewFile *.kvs setfiletype kvs
