https://user:secret@[fe80::1%25eth0]:8443/a?b#c
var __v = "HTTPS [fe80::1]:8443; SOCKS4 10.0.0.1:1080; DIRECT; PROXY after.direct:1";
