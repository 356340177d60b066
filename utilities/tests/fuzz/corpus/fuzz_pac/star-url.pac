http://*.example.*/*?
