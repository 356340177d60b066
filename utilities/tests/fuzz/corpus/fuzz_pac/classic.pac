http://intranet.example.com:8080/path/page.html?q=1#frag
function FindProxyForURL(url, host) {
  if (isPlainHostName(host) || dnsDomainIs(host, ".example.com"))
    return "DIRECT";
  if (shExpMatch(url, "*.internal/*") || isInNet(host, "10.0.0.0", "255.0.0.0"))
    return "PROXY proxy1.example.com:3128; PROXY proxy2.example.com:3128; DIRECT";
  if (url.substring(0, 6) == "https:")
    return "HTTPS secure.example.com:443";
  return "SOCKS5 socks.example.com:1080; SOCKS socks4.example.com:1080";
}
