http://www.Example.COM/index.html
var p = isPlainHostName("intranet") && dnsDomainIs("www.example.com", ".example.com") &&
        localHostOrDomainIs("www", "www.example.com") && dnsDomainLevels("a.b.c") == 2 &&
        shExpMatch("www.example.com", "*.example.*") && !shExpMatch("x", "?y") &&
        isInNet("192.168.1.20", "192.168.0.0", "255.255.0.0") && !isInNet("300.1.1.1", "0.0.0.0", "0.0.0.0");
var __v = p ? "PROXY proxy.example.com:8080; DIRECT" : "DIRECT";
