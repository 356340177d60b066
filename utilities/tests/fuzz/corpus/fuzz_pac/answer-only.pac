socks5://h
PROXY a.example:1; proxy b.example:2 ; HTTP c:3;HTTPS d:4;SOCKS e:5;SOCKS4 f:6;SOCKS5 g:7;BOGUS h:8;PROXY bad host:9;PROXY i,j:10;PROXY k/l:11;PROXY
